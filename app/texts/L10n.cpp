/*
 * Holds every user-visible text of the application in one table of rows. Each row is a key with
 * its texts per language and, for a few rows, a replacement set for Linux. The rows are turned
 * once into one lookup table per platform. `s` reads from the table of `kPlatform` by key and
 * language, falling back to English and then to the key itself. The language is picked once from
 * the system's first preferred UI language, with English for anything the table does not cover.
 */
#include "L10n.h"

#include <QLocale>

#include <vector>

#ifndef TREVLO_SUPPORT_EMAIL
// The build may define the support address, for example with a compiler -D option; otherwise this
// default is used. Either way the address is built into the about text when the table is first
// made.
#define TREVLO_SUPPORT_EMAIL "support@trevlo.app"
#endif

namespace L10n {

// Each language maps to its lowercase two-letter code, the form `chooseLanguage` compares against.
// The last return covers a value outside the six enumerators and treats it as English.
QString rawValue(Lang lang) {
  switch (lang) {
    case Lang::en: return QStringLiteral("en");
    case Lang::ru: return QStringLiteral("ru");
    case Lang::uk: return QStringLiteral("uk");
    case Lang::fr: return QStringLiteral("fr");
    case Lang::de: return QStringLiteral("de");
    case Lang::es: return QStringLiteral("es");
  }
  return QStringLiteral("en");
}

// Inverts rawValue by trying each language in turn. The match is exact and case-sensitive, so "en"
// gives Lang::en while "EN" or "eng" give nothing. A language missing from this list can never be
// chosen, even if rawValue knows it.
std::optional<Lang> langFromRawValue(const QString& raw) {
  for (Lang lang : {Lang::en, Lang::ru, Lang::uk, Lang::fr, Lang::de, Lang::es}) {
    if (rawValue(lang) == raw) return lang;
  }
  return std::nullopt;
}

// Read by the about.info row while the table is built, so the address is fixed for the life of the
// process once rows() has run.
QString supportEmail() { return QStringLiteral(TREVLO_SUPPORT_EMAIL); }

namespace {

// One row of the table: a key, its texts, and for the few keys whose text names something that
// differs on Linux (the hot key's modifier, what driver activation does) the Linux variant.
struct Row {
  // The lookup key callers pass to `s`, a dotted name such as "menu.quit".
  QString key;
  // Texts per language, used on macOS and also on Linux when linuxTexts is empty.
  std::map<Lang, QString> texts;
  // Replaces the whole texts map on Linux, not single languages. A language absent here falls back
  // to this map's English, never to the macOS text in that language.
  std::map<Lang, QString> linuxTexts = {};
};

// Every row lists all six languages, so `s` normally finds the language asked for. Texts holding
// %1 keep the placeholder, and `s` returns them unfilled for the caller to fill. Rows whose text
// names something that differs by platform, such as the hot key's modifier or the driver dialog,
// carry a second map.
const std::vector<Row>& rows() {
  // Function-local static: built exactly once, also when two threads arrive first together.
  static const std::vector<Row> table = {
      {QStringLiteral("menu.hotkeyHint"),
       {
           {Lang::en, QString::fromUtf16(u"Shortcut: Ctrl+Opt+T")},
           {Lang::ru, QString::fromUtf16(u"Горячая клавиша: Ctrl+Opt+T")},
           {Lang::uk, QString::fromUtf16(u"Гаряча клавіша: Ctrl+Opt+T")},
           {Lang::fr, QString::fromUtf16(u"Raccourci : Ctrl+Opt+T")},
           {Lang::de, QString::fromUtf16(u"Tastenkürzel: Ctrl+Opt+T")},
           {Lang::es, QString::fromUtf16(u"Atajo: Ctrl+Opt+T")},
       },
       {
           {Lang::en, QString::fromUtf16(u"Shortcut: Ctrl+Alt+T")},
           {Lang::ru, QString::fromUtf16(u"Горячая клавиша: Ctrl+Alt+T")},
           {Lang::uk, QString::fromUtf16(u"Гаряча клавіша: Ctrl+Alt+T")},
           {Lang::fr, QString::fromUtf16(u"Raccourci : Ctrl+Alt+T")},
           {Lang::de, QString::fromUtf16(u"Tastenkürzel: Strg+Alt+T")},
           {Lang::es, QString::fromUtf16(u"Atajo: Ctrl+Alt+T")},
       }},
      {QStringLiteral("menu.settings"),
       {
           {Lang::en, QString::fromUtf16(u"Settings…")},
           {Lang::ru, QString::fromUtf16(u"Настройки…")},
           {Lang::uk, QString::fromUtf16(u"Налаштування…")},
           {Lang::fr, QString::fromUtf16(u"Réglages…")},
           {Lang::de, QString::fromUtf16(u"Einstellungen…")},
           {Lang::es, QString::fromUtf16(u"Ajustes…")},
       }},
      {QStringLiteral("menu.activate"),
       {
           {Lang::en, QString::fromUtf16(u"Activate driver…")},
           {Lang::ru, QString::fromUtf16(u"Активировать драйвер…")},
           {Lang::uk, QString::fromUtf16(u"Активувати драйвер…")},
           {Lang::fr, QString::fromUtf16(u"Activer le pilote…")},
           {Lang::de, QString::fromUtf16(u"Treiber aktivieren…")},
           {Lang::es, QString::fromUtf16(u"Activar controlador…")},
       }},
      {QStringLiteral("menu.about"),
       {
           {Lang::en, QString::fromUtf16(u"About…")},
           {Lang::ru, QString::fromUtf16(u"О программе…")},
           {Lang::uk, QString::fromUtf16(u"Про програму…")},
           {Lang::fr, QString::fromUtf16(u"À propos…")},
           {Lang::de, QString::fromUtf16(u"Über…")},
           {Lang::es, QString::fromUtf16(u"Acerca de…")},
       }},
      {QStringLiteral("menu.launchAtLogin"),
       {
           {Lang::en, QString::fromUtf16(u"Launch at login")},
           {Lang::ru, QString::fromUtf16(u"Запускать при входе")},
           {Lang::uk, QString::fromUtf16(u"Запускати під час входу")},
           {Lang::fr, QString::fromUtf16(u"Lancer à l’ouverture de session")},
           {Lang::de, QString::fromUtf16(u"Beim Anmelden starten")},
           {Lang::es, QString::fromUtf16(u"Abrir al iniciar sesión")},
       }},
      {QStringLiteral("menu.quit"),
       {
           {Lang::en, QString::fromUtf16(u"Quit")},
           {Lang::ru, QString::fromUtf16(u"Завершить")},
           {Lang::uk, QString::fromUtf16(u"Завершити")},
           {Lang::fr, QString::fromUtf16(u"Quitter")},
           {Lang::de, QString::fromUtf16(u"Beenden")},
           {Lang::es, QString::fromUtf16(u"Salir")},
       }},
      {QStringLiteral("block"),
       {
           {Lang::en, QString::fromUtf16(u"Mute trackpad")},
           {Lang::ru, QString::fromUtf16(u"Глушить трекпад")},
           {Lang::uk, QString::fromUtf16(u"Глушити тачпад")},
           {Lang::fr, QString::fromUtf16(u"Couper le trackpad")},
           {Lang::de, QString::fromUtf16(u"Trackpad deaktivieren")},
           {Lang::es, QString::fromUtf16(u"Silenciar trackpad")},
       }},
      {QStringLiteral("settings.title"),
       {
           {Lang::en, QString::fromUtf16(u"Trevlo — trackpad control")},
           {Lang::ru, QString::fromUtf16(u"Trevlo — управление трекпадом")},
           {Lang::uk, QString::fromUtf16(u"Trevlo — керування тачпадом")},
           {Lang::fr, QString::fromUtf16(u"Trevlo — contrôle du trackpad")},
           {Lang::de, QString::fromUtf16(u"Trevlo — Trackpad-Steuerung")},
           {Lang::es, QString::fromUtf16(u"Trevlo — control del trackpad")},
       }},
      {QStringLiteral("settings.mode"),
       {
           {Lang::en, QString::fromUtf16(u"Mode:")},
           {Lang::ru, QString::fromUtf16(u"Режим:")},
           {Lang::uk, QString::fromUtf16(u"Режим:")},
           {Lang::fr, QString::fromUtf16(u"Mode :")},
           {Lang::de, QString::fromUtf16(u"Modus:")},
           {Lang::es, QString::fromUtf16(u"Modo:")},
       }},
      {QStringLiteral("mode.always"),
       {
           {Lang::en, QString::fromUtf16(u"Always")},
           {Lang::ru, QString::fromUtf16(u"Всегда")},
           {Lang::uk, QString::fromUtf16(u"Завжди")},
           {Lang::fr, QString::fromUtf16(u"Toujours")},
           {Lang::de, QString::fromUtf16(u"Immer")},
           {Lang::es, QString::fromUtf16(u"Siempre")},
       }},
      {QStringLiteral("mode.onDevice"),
       {
           {Lang::en, QString::fromUtf16(u"When the selected mouse is connected")},
           {Lang::ru, QString::fromUtf16(u"Когда подключена выбранная мышь")},
           {Lang::uk, QString::fromUtf16(u"Коли під’єднано вибрану мишу")},
           {Lang::fr, QString::fromUtf16(u"Quand la souris sélectionnée est connectée")},
           {Lang::de, QString::fromUtf16(u"Wenn die gewählte Maus verbunden ist")},
           {Lang::es, QString::fromUtf16(u"Cuando el ratón seleccionado está conectado")},
       }},
      {QStringLiteral("settings.chooseMouse"),
       {
           {Lang::en, QString::fromUtf16(u"Choose a mouse")},
           {Lang::ru, QString::fromUtf16(u"Выберите мышь")},
           {Lang::uk, QString::fromUtf16(u"Виберіть мишу")},
           {Lang::fr, QString::fromUtf16(u"Choisissez une souris")},
           {Lang::de, QString::fromUtf16(u"Maus auswählen")},
           {Lang::es, QString::fromUtf16(u"Elige un ratón")},
       }},
      {QStringLiteral("settings.hint"),
       {
           {Lang::en, QString::fromUtf16(u"In “when a mouse is connected” mode the trackpad is muted while the selected device is connected. Disconnect the mouse — the trackpad works again.")},
           {Lang::ru, QString::fromUtf16(u"В режиме «когда подключена мышь» трекпад глушится, пока выбранное устройство на связи. Отключите мышь — трекпад снова работает.")},
           {Lang::uk, QString::fromUtf16(u"У режимі «коли під’єднано мишу» тачпад вимикається, поки вибраний пристрій на зв’язку. Від’єднайте мишу — тачпад знову працює.")},
           {Lang::fr, QString::fromUtf16(u"En mode « quand une souris est connectée », le trackpad est coupé tant que l’appareil sélectionné est connecté. Déconnectez la souris — le trackpad refonctionne.")},
           {Lang::de, QString::fromUtf16(u"Im Modus „wenn eine Maus verbunden ist“ wird das Trackpad deaktiviert, solange das gewählte Gerät verbunden ist. Maus trennen — das Trackpad funktioniert wieder.")},
           {Lang::es, QString::fromUtf16(u"En el modo «cuando hay un ratón conectado», el trackpad se silencia mientras el dispositivo seleccionado esté conectado. Desconecta el ratón y el trackpad vuelve a funcionar.")},
       }},
      {QStringLiteral("settings.noDevices"),
       {
           {Lang::en, QString::fromUtf16(u"No devices found. Connect a mouse.")},
           {Lang::ru, QString::fromUtf16(u"Устройства не найдены. Подключите мышь.")},
           {Lang::uk, QString::fromUtf16(u"Пристроїв не знайдено. Під’єднайте мишу.")},
           {Lang::fr, QString::fromUtf16(u"Aucun appareil trouvé. Connectez une souris.")},
           {Lang::de, QString::fromUtf16(u"Keine Geräte gefunden. Schließen Sie eine Maus an.")},
           {Lang::es, QString::fromUtf16(u"No se encontraron dispositivos. Conecta un ratón.")},
       }},
      {QStringLiteral("device.disconnected"),
       {
           {Lang::en, QString::fromUtf16(u"disconnected")},
           {Lang::ru, QString::fromUtf16(u"отключено")},
           {Lang::uk, QString::fromUtf16(u"від’єднано")},
           {Lang::fr, QString::fromUtf16(u"déconnecté")},
           {Lang::de, QString::fromUtf16(u"getrennt")},
           {Lang::es, QString::fromUtf16(u"desconectado")},
       }},
      {QStringLiteral("device.unknown"),
       {
           {Lang::en, QString::fromUtf16(u"Unknown device")},
           {Lang::ru, QString::fromUtf16(u"Неизвестное устройство")},
           {Lang::uk, QString::fromUtf16(u"Невідомий пристрій")},
           {Lang::fr, QString::fromUtf16(u"Appareil inconnu")},
           {Lang::de, QString::fromUtf16(u"Unbekanntes Gerät")},
           {Lang::es, QString::fromUtf16(u"Dispositivo desconocido")},
       }},
      {QStringLiteral("status.blocked"),
       {
           {Lang::en, QString::fromUtf16(u"Trackpad muted")},
           {Lang::ru, QString::fromUtf16(u"Трекпад заглушён")},
           {Lang::uk, QString::fromUtf16(u"Тачпад вимкнено")},
           {Lang::fr, QString::fromUtf16(u"Trackpad coupé")},
           {Lang::de, QString::fromUtf16(u"Trackpad deaktiviert")},
           {Lang::es, QString::fromUtf16(u"Trackpad silenciado")},
       }},
      {QStringLiteral("status.active"),
       {
           {Lang::en, QString::fromUtf16(u"Trackpad active")},
           {Lang::ru, QString::fromUtf16(u"Трекпад активен")},
           {Lang::uk, QString::fromUtf16(u"Тачпад активний")},
           {Lang::fr, QString::fromUtf16(u"Trackpad actif")},
           {Lang::de, QString::fromUtf16(u"Trackpad aktiv")},
           {Lang::es, QString::fromUtf16(u"Trackpad activo")},
       }},
      {QStringLiteral("status.writeFailed"),
       {
           {Lang::en, QString::fromUtf16(u"Muting could not be switched: %1")},
           {Lang::ru, QString::fromUtf16(u"Не удалось переключить глушение: %1")},
           {Lang::uk, QString::fromUtf16(u"Не вдалося перемкнути глушіння: %1")},
           {Lang::fr, QString::fromUtf16(u"Impossible de changer la coupure : %1")},
           {Lang::de, QString::fromUtf16(u"Deaktivierung konnte nicht umgeschaltet werden: %1")},
           {Lang::es, QString::fromUtf16(u"No se pudo cambiar el silenciado: %1")},
       }},
      {QStringLiteral("settings.developedBy"),
       {
           {Lang::en, QString::fromUtf16(u"Developed by: Orvanek ·")},
           {Lang::ru, QString::fromUtf16(u"Разработано: Orvanek ·")},
           {Lang::uk, QString::fromUtf16(u"Розроблено: Orvanek ·")},
           {Lang::fr, QString::fromUtf16(u"Développé par : Orvanek ·")},
           {Lang::de, QString::fromUtf16(u"Entwickelt von: Orvanek ·")},
           {Lang::es, QString::fromUtf16(u"Desarrollado por: Orvanek ·")},
       }},
      {QStringLiteral("about.info"),
       {
           {Lang::en, QString::fromUtf16(u"Automatically disables the built-in trackpad when the selected mouse is connected.\n\nDeveloper: Orvanek\nSupport: ") + supportEmail()},
           {Lang::ru, QString::fromUtf16(u"Автоматически отключает встроенный трекпад при подключении выбранной мыши.\n\nРазработчик: Orvanek\nПоддержка: ") + supportEmail()},
           {Lang::uk, QString::fromUtf16(u"Автоматично вимикає вбудований тачпад, коли під’єднано вибрану мишу.\n\nРозробник: Orvanek\nПідтримка: ") + supportEmail()},
           {Lang::fr, QString::fromUtf16(u"Désactive automatiquement le trackpad intégré quand la souris sélectionnée est connectée.\n\nDéveloppeur : Orvanek\nAssistance : ") + supportEmail()},
           {Lang::de, QString::fromUtf16(u"Deaktiviert automatisch das integrierte Trackpad, wenn die gewählte Maus verbunden ist.\n\nEntwickler: Orvanek\nSupport: ") + supportEmail()},
           {Lang::es, QString::fromUtf16(u"Desactiva automáticamente el trackpad integrado cuando el ratón seleccionado está conectado.\n\nDesarrollador: Orvanek\nSoporte: ") + supportEmail()},
       }},
      {QStringLiteral("about.ok"),
       {
           {Lang::en, QString::fromUtf16(u"OK")},
           {Lang::ru, QString::fromUtf16(u"OK")},
           {Lang::uk, QString::fromUtf16(u"OK")},
           {Lang::fr, QString::fromUtf16(u"OK")},
           {Lang::de, QString::fromUtf16(u"OK")},
           {Lang::es, QString::fromUtf16(u"OK")},
       }},
      {QStringLiteral("about.contact"),
       {
           {Lang::en, QString::fromUtf16(u"Contact support")},
           {Lang::ru, QString::fromUtf16(u"Написать в поддержку")},
           {Lang::uk, QString::fromUtf16(u"Написати в підтримку")},
           {Lang::fr, QString::fromUtf16(u"Contacter l’assistance")},
           {Lang::de, QString::fromUtf16(u"Support kontaktieren")},
           {Lang::es, QString::fromUtf16(u"Contactar soporte")},
       }},
      {QStringLiteral("driver.title"),
       {
           {Lang::en, QString::fromUtf16(u"Activate the virtual mouse driver")},
           {Lang::ru, QString::fromUtf16(u"Активация драйвера виртуальной мыши")},
           {Lang::uk, QString::fromUtf16(u"Активація драйвера віртуальної миші")},
           {Lang::fr, QString::fromUtf16(u"Activer le pilote de souris virtuelle")},
           {Lang::de, QString::fromUtf16(u"Treiber für virtuelle Maus aktivieren")},
           {Lang::es, QString::fromUtf16(u"Activar el controlador del ratón virtual")},
       },
       {
           {Lang::en, QString::fromUtf16(u"Activate the Trevlo service")},
           {Lang::ru, QString::fromUtf16(u"Активация службы Trevlo")},
           {Lang::uk, QString::fromUtf16(u"Активація служби Trevlo")},
           {Lang::fr, QString::fromUtf16(u"Activer le service Trevlo")},
           {Lang::de, QString::fromUtf16(u"Trevlo-Dienst aktivieren")},
           {Lang::es, QString::fromUtf16(u"Activar el servicio de Trevlo")},
       }},
      {QStringLiteral("driver.body"),
       {
           {Lang::en, QString::fromUtf16(u"To let Trevlo mute the trackpad, you need to allow the Karabiner system extension (virtual mouse) once.\n\nAfter you click “Activate”, macOS will show a prompt. Open System Settings → Privacy & Security and click “Allow” for developer Kestrano.\n\nThis is safe: the extension only creates a virtual mouse, which lets macOS turn off the built-in trackpad.")},
           {Lang::ru, QString::fromUtf16(u"Чтобы Trevlo мог глушить трекпад, нужно один раз разрешить системное расширение Karabiner (виртуальная мышь).\n\nПосле нажатия «Активировать» macOS покажет запрос. Откройте «Системные настройки» → «Конфиденциальность и безопасность» и нажмите «Разрешить» для разработчика Kestrano.\n\nЭто безопасно: расширение лишь создаёт виртуальную мышь, благодаря которой macOS сам отключает встроенный трекпад.")},
           {Lang::uk, QString::fromUtf16(u"Щоб Trevlo міг глушити тачпад, потрібно один раз дозволити системне розширення Karabiner (віртуальна миша).\n\nПісля натискання «Активувати» macOS покаже запит. Відкрийте «Системні налаштування» → «Конфіденційність і безпека» та натисніть «Дозволити» для розробника Kestrano.\n\nЦе безпечно: розширення лише створює віртуальну мишу, завдяки якій macOS сам вимикає вбудований тачпад.")},
           {Lang::fr, QString::fromUtf16(u"Pour que Trevlo puisse couper le trackpad, vous devez autoriser une fois l’extension système Karabiner (souris virtuelle).\n\nAprès avoir cliqué sur « Activer », macOS affichera une demande. Ouvrez Réglages Système → Confidentialité et sécurité et cliquez sur « Autoriser » pour le développeur Kestrano.\n\nC’est sûr : l’extension crée seulement une souris virtuelle, ce qui permet à macOS de désactiver le trackpad intégré.")},
           {Lang::de, QString::fromUtf16(u"Damit Trevlo das Trackpad deaktivieren kann, müssen Sie die Karabiner-Systemerweiterung (virtuelle Maus) einmal erlauben.\n\nNach dem Klick auf „Aktivieren“ zeigt macOS eine Abfrage. Öffnen Sie Systemeinstellungen → Datenschutz & Sicherheit und klicken Sie bei Entwickler Kestrano auf „Erlauben“.\n\nDas ist sicher: Die Erweiterung erstellt nur eine virtuelle Maus, mit der macOS das integrierte Trackpad abschaltet.")},
           {Lang::es, QString::fromUtf16(u"Para que Trevlo pueda silenciar el trackpad, debes permitir una vez la extensión del sistema de Karabiner (ratón virtual).\n\nDespués de pulsar «Activar», macOS mostrará una solicitud. Abre Ajustes del Sistema → Privacidad y seguridad y pulsa «Permitir» para el desarrollador Kestrano.\n\nEs seguro: la extensión solo crea un ratón virtual, lo que permite a macOS desactivar el trackpad integrado.")},
       },
       {
           {Lang::en, QString::fromUtf16(u"To let Trevlo mute the trackpad, the Trevlo service (virtual mouse) needs to be turned on once.\n\nAfter you click “Activate”, the system will ask for the administrator password. Trevlo then starts the service and turns it on at every boot.\n\nNo desktop setting is needed: the service mutes the built-in trackpad by itself whenever Trevlo asks it to.")},
           {Lang::ru, QString::fromUtf16(u"Чтобы Trevlo мог глушить трекпад, нужно один раз включить службу Trevlo (виртуальная мышь).\n\nПосле нажатия «Активировать» система запросит пароль администратора. Затем Trevlo запустит службу, и она будет включаться при каждой загрузке.\n\nНастраивать рабочий стол не нужно: служба сама глушит встроенный трекпад, когда этого просит Trevlo.")},
           {Lang::uk, QString::fromUtf16(u"Щоб Trevlo міг глушити тачпад, потрібно один раз увімкнути службу Trevlo (віртуальна миша).\n\nПісля натискання «Активувати» система запитає пароль адміністратора. Потім Trevlo запустить службу, і вона вмикатиметься під час кожного завантаження.\n\nНалаштовувати робочий стіл не потрібно: служба сама вимикає вбудований тачпад, коли про це просить Trevlo.")},
           {Lang::fr, QString::fromUtf16(u"Pour que Trevlo puisse couper le trackpad, vous devez activer une fois le service Trevlo (souris virtuelle).\n\nAprès avoir cliqué sur « Activer », le système demandera le mot de passe administrateur. Trevlo démarrera alors le service et l’activera à chaque démarrage.\n\nAucun réglage du bureau n’est nécessaire : le service coupe lui-même le trackpad intégré quand Trevlo le demande.")},
           {Lang::de, QString::fromUtf16(u"Damit Trevlo das Trackpad deaktivieren kann, müssen Sie den Trevlo-Dienst (virtuelle Maus) einmal aktivieren.\n\nNach dem Klick auf „Aktivieren“ fragt das System nach dem Administratorpasswort. Trevlo startet dann den Dienst und schaltet ihn bei jedem Systemstart ein.\n\nEine Einstellung am Desktop ist nicht nötig: Der Dienst deaktiviert das integrierte Trackpad selbst, sobald Trevlo es verlangt.")},
           {Lang::es, QString::fromUtf16(u"Para que Trevlo pueda silenciar el trackpad, debes activar una vez el servicio de Trevlo (ratón virtual).\n\nDespués de pulsar «Activar», el sistema pedirá la contraseña de administrador. Luego Trevlo iniciará el servicio y lo activará en cada arranque.\n\nNo hace falta cambiar ningún ajuste del escritorio: el servicio silencia el trackpad integrado por sí solo cuando Trevlo lo pide.")},
       }},
      {QStringLiteral("driver.activate"),
       {
           {Lang::en, QString::fromUtf16(u"Activate")},
           {Lang::ru, QString::fromUtf16(u"Активировать")},
           {Lang::uk, QString::fromUtf16(u"Активувати")},
           {Lang::fr, QString::fromUtf16(u"Activer")},
           {Lang::de, QString::fromUtf16(u"Aktivieren")},
           {Lang::es, QString::fromUtf16(u"Activar")},
       }},
      {QStringLiteral("driver.later"),
       {
           {Lang::en, QString::fromUtf16(u"Later")},
           {Lang::ru, QString::fromUtf16(u"Позже")},
           {Lang::uk, QString::fromUtf16(u"Пізніше")},
           {Lang::fr, QString::fromUtf16(u"Plus tard")},
           {Lang::de, QString::fromUtf16(u"Später")},
           {Lang::es, QString::fromUtf16(u"Más tarde")},
       }},
      {QStringLiteral("settings.hotkeyUnavailable"),
       {
           {Lang::en, QString::fromUtf16(u"The shortcut is not available here: bind a key to the command “Trevlo --toggle” in your desktop’s keyboard settings.")},
           {Lang::ru, QString::fromUtf16(u"Горячая клавиша здесь недоступна: назначьте клавишу команде «Trevlo --toggle» в настройках клавиатуры рабочего стола.")},
           {Lang::uk, QString::fromUtf16(u"Гаряча клавіша тут недоступна: призначте клавішу команді «Trevlo --toggle» у налаштуваннях клавіатури робочого столу.")},
           {Lang::fr, QString::fromUtf16(u"Le raccourci n’est pas disponible ici : associez une touche à la commande « Trevlo --toggle » dans les réglages du clavier de votre bureau.")},
           {Lang::de, QString::fromUtf16(u"Das Tastenkürzel ist hier nicht verfügbar: Legen Sie in den Tastatureinstellungen Ihres Desktops eine Taste für den Befehl „Trevlo --toggle“ fest.")},
           {Lang::es, QString::fromUtf16(u"El atajo no está disponible aquí: asigna una tecla al comando «Trevlo --toggle» en los ajustes de teclado de tu escritorio.")},
       }},
      {QStringLiteral("status.driverNotRunning"),
       {
           {Lang::en, QString::fromUtf16(u"Trevlo's driver is not running")},
           {Lang::ru, QString::fromUtf16(u"Драйвер Trevlo не запущен")},
           {Lang::uk, QString::fromUtf16(u"Драйвер Trevlo не запущено")},
           {Lang::fr, QString::fromUtf16(u"Le pilote de Trevlo ne tourne pas")},
           {Lang::de, QString::fromUtf16(u"Der Treiber von Trevlo läuft nicht")},
           {Lang::es, QString::fromUtf16(u"El controlador de Trevlo no está en marcha")},
       }},
      {QStringLiteral("settings.onlyWhileInUse"),
       {
           {Lang::en, QString::fromUtf16(u"Count the mouse only while I use it")},
           {Lang::ru, QString::fromUtf16(u"Учитывать мышь, только пока я ею пользуюсь")},
           {Lang::uk, QString::fromUtf16(u"Враховувати мишу, лише поки я нею користуюся")},
           {Lang::fr, QString::fromUtf16(u"Ne compter la souris que lorsque je l’utilise")},
           {Lang::de, QString::fromUtf16(u"Maus nur berücksichtigen, solange ich sie benutze")},
           {Lang::es, QString::fromUtf16(u"Tener en cuenta el ratón solo mientras lo uso")},
       }},
      {QStringLiteral("settings.inUseMinutes"),
       {
           {Lang::en, QString::fromUtf16(u"for %1 min after its last movement")},
           {Lang::ru, QString::fromUtf16(u"ещё %1 мин после последнего движения")},
           {Lang::uk, QString::fromUtf16(u"ще %1 хв після останнього руху")},
           {Lang::fr, QString::fromUtf16(u"pendant %1 min après son dernier mouvement")},
           {Lang::de, QString::fromUtf16(u"für %1 Min. nach der letzten Bewegung")},
           {Lang::es, QString::fromUtf16(u"durante %1 min tras su último movimiento")},
       }},
      {QStringLiteral("settings.activityUnavailable"),
       {
           {Lang::en, QString::fromUtf16(u"Trevlo cannot see when the mouse is used right now, so it counts while it is connected.")},
           {Lang::ru, QString::fromUtf16(u"Trevlo сейчас не видит, когда используется мышь, поэтому она учитывается, пока подключена.")},
           {Lang::uk, QString::fromUtf16(u"Trevlo зараз не бачить, коли використовується миша, тому вона враховується, поки під’єднана.")},
           {Lang::fr, QString::fromUtf16(u"Trevlo ne voit pas pour l’instant quand la souris est utilisée : elle compte donc tant qu’elle est connectée.")},
           {Lang::de, QString::fromUtf16(u"Trevlo sieht gerade nicht, wann die Maus benutzt wird, daher zählt sie, solange sie verbunden ist.")},
           {Lang::es, QString::fromUtf16(u"Trevlo no puede ver ahora cuándo se usa el ratón, así que cuenta mientras esté conectado.")},
       }},
      {QStringLiteral("device.inUse"),
       {
           {Lang::en, QString::fromUtf16(u"in use")},
           {Lang::ru, QString::fromUtf16(u"используется")},
           {Lang::uk, QString::fromUtf16(u"використовується")},
           {Lang::fr, QString::fromUtf16(u"en cours d’utilisation")},
           {Lang::de, QString::fromUtf16(u"in Benutzung")},
           {Lang::es, QString::fromUtf16(u"en uso")},
       }},
      {QStringLiteral("device.idleFor"),
       {
           {Lang::en, QString::fromUtf16(u"idle for %1 min")},
           {Lang::ru, QString::fromUtf16(u"без движения %1 мин")},
           {Lang::uk, QString::fromUtf16(u"без руху %1 хв")},
           {Lang::fr, QString::fromUtf16(u"aucune activité depuis %1 min")},
           {Lang::de, QString::fromUtf16(u"seit %1 Min. unbenutzt")},
           {Lang::es, QString::fromUtf16(u"sin uso desde hace %1 min")},
       }},
      {QStringLiteral("device.idle"),
       {
           {Lang::en, QString::fromUtf16(u"idle")},
           {Lang::ru, QString::fromUtf16(u"без движения")},
           {Lang::uk, QString::fromUtf16(u"без руху")},
           {Lang::fr, QString::fromUtf16(u"aucune activité")},
           {Lang::de, QString::fromUtf16(u"unbenutzt")},
           {Lang::es, QString::fromUtf16(u"sin uso")},
       }},
      {QStringLiteral("status.mutedInUse"),
       {
           {Lang::en, QString::fromUtf16(u"Trackpad muted: the selected mouse is in use")},
           {Lang::ru, QString::fromUtf16(u"Трекпад заглушён: выбранная мышь используется")},
           {Lang::uk, QString::fromUtf16(u"Тачпад вимкнено: вибрана миша використовується")},
           {Lang::fr, QString::fromUtf16(u"Trackpad coupé : la souris sélectionnée est utilisée")},
           {Lang::de, QString::fromUtf16(u"Trackpad deaktiviert: Die gewählte Maus wird benutzt")},
           {Lang::es, QString::fromUtf16(u"Trackpad silenciado: el ratón seleccionado está en uso")},
       }},
      {QStringLiteral("status.mutedConnected"),
       {
           {Lang::en, QString::fromUtf16(u"Trackpad muted: the selected mouse is connected")},
           {Lang::ru, QString::fromUtf16(u"Трекпад заглушён: выбранная мышь подключена")},
           {Lang::uk, QString::fromUtf16(u"Тачпад вимкнено: вибрану мишу під’єднано")},
           {Lang::fr, QString::fromUtf16(u"Trackpad coupé : la souris sélectionnée est connectée")},
           {Lang::de, QString::fromUtf16(u"Trackpad deaktiviert: Die gewählte Maus ist verbunden")},
           {Lang::es, QString::fromUtf16(u"Trackpad silenciado: el ratón seleccionado está conectado")},
       }},
      {QStringLiteral("status.activeIdle"),
       {
           {Lang::en, QString::fromUtf16(u"Trackpad active: the selected mouse is not in use")},
           {Lang::ru, QString::fromUtf16(u"Трекпад активен: выбранная мышь не используется")},
           {Lang::uk, QString::fromUtf16(u"Тачпад активний: вибрана миша не використовується")},
           {Lang::fr, QString::fromUtf16(u"Trackpad actif : la souris sélectionnée n’est pas utilisée")},
           {Lang::de, QString::fromUtf16(u"Trackpad aktiv: Die gewählte Maus wird nicht benutzt")},
           {Lang::es, QString::fromUtf16(u"Trackpad activo: el ratón seleccionado no está en uso")},
       }},
      {QStringLiteral("status.activeNotConnected"),
       {
           {Lang::en, QString::fromUtf16(u"Trackpad active: no selected mouse is connected")},
           {Lang::ru, QString::fromUtf16(u"Трекпад активен: выбранная мышь не подключена")},
           {Lang::uk, QString::fromUtf16(u"Тачпад активний: вибрану мишу не під’єднано")},
           {Lang::fr, QString::fromUtf16(u"Trackpad actif : aucune souris sélectionnée n’est connectée")},
           {Lang::de, QString::fromUtf16(u"Trackpad aktiv: Keine gewählte Maus ist verbunden")},
           {Lang::es, QString::fromUtf16(u"Trackpad activo: ningún ratón seleccionado está conectado")},
       }},
  };
  // A reference to the static table, valid until the process ends; tableFor copies out of it.
  return table;
}

// Copies each row into a map from key to texts, choosing linuxTexts only for Linux and only when
// the row has them. For example, menu.hotkeyHint on Linux gets "Shortcut: Ctrl+Alt+T" in English.
// menu.quit has no Linux set, so it gets the same texts on both platforms.
Table tableFor(Platform platform) {
  Table table;
  for (const Row& row : rows()) {
    table.emplace(row.key, platform == Platform::Linux && !row.linuxTexts.empty() ? row.linuxTexts : row.texts);
  }
  return table;
}

}  // namespace

// Both statics are initialised the first time control passes them, which is the first call
// whatever its argument, so both tables are built together once. Any platform value other than
// Linux gets the macOS table.
const Table& strings(Platform platform) {
  static const Table mac = tableFor(Platform::macOS);
  static const Table linuxTable = tableFor(Platform::Linux);
  return platform == Platform::Linux ? linuxTable : mac;
}

// Uses kPlatform, so callers that name no platform get that platform's variants.
const Table& strings() { return strings(kPlatform); }

// Only the first preferred language counts, cut to its first two characters and lowercased.
// "de-AT" gives Lang::de and "UK" gives Lang::uk. ["pt-BR", "ru"] gives English, because "pt" is
// not in the table and "ru" is never looked at. An empty list, or an empty first entry, also gives
// English.
Lang chooseLanguage(const QStringList& preferredLanguages) {
  const QString first = preferredLanguages.isEmpty() ? QStringLiteral("en") : preferredLanguages.first();
  return langFromRawValue(first.left(2).toLower()).value_or(Lang::en);
}

// Chosen on the first call and kept, so a change to the system's languages while the process runs
// does not change it. The static is initialised only once even when threads race to the first
// call.
Lang current() {
  static const Lang lang = chooseLanguage(QLocale::system().uiLanguages());
  return lang;
}

// Looks up the key in the given platform's table. A key that is unknown, or whose map is empty,
// comes back unchanged, so a missing text shows up as its key. Otherwise the language asked for
// wins, then English, then the key again. Example: s("menu.quit", Lang::fr, Platform::macOS) gives
// "Quitter", and s("menu.nope", Lang::fr, Platform::macOS) gives "menu.nope".
QString s(const QString& key, Lang lang, Platform platform) {
  const Table& table = strings(platform);
  const auto entry = table.find(key);
  if (entry == table.end() || entry->second.empty()) return key;
  const auto& texts = entry->second;
  if (const auto it = texts.find(lang); it != texts.end()) return it->second;
  if (const auto it = texts.find(Lang::en); it != texts.end()) return it->second;
  return key;
}

// The same lookup on the default platform kPlatform.
QString s(const QString& key, Lang lang) { return s(key, lang, kPlatform); }

// The same lookup in the language chosen once by current(), with the default platform.
QString s(const QString& key) { return s(key, current()); }

}  // namespace L10n
