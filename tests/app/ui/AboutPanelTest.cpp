/*
 * Checks the about panel's version string, its message and buttons, and what each way of closing
 * it returns, with no person at the keyboard. The fixture swaps the URL opener for a lambda that
 * records every URL in opened. Each test installs a modal runner that is handed the QMessageBox
 * showAbout builds and returns the button to treat as clicked. answerWith first records the box's
 * text, informative text and button labels, then picks a button by its label.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "AboutPanel.h"
#include "L10n.h"
#include "UiSeams.h"

namespace {

// Puts a scripted answer in place of the person and records every URL handed to the system.
class AboutPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Returning true makes each open look successful to the panel, and opened keeps every call so
    // tests can check how many opens happened.
    UiSeams::setUrlOpener([this](const QUrl& url) {
      opened << url;
      return true;
    });
  }
  void TearDown() override {
    // Both seams go back to empty functions because the installed lambdas capture this and must
    // not outlive the fixture.
    UiSeams::setModalRunner({});
    UiSeams::setUrlOpener({});
  }
  // Answers with the button whose text is `text` (none for an empty text), after noting what was shown.
  void answerWith(const QString& text) {
    UiSeams::setModalRunner([this, text](QMessageBox& box) -> QAbstractButton* {
      shownText = box.text();
      shownInfo = box.informativeText();
      // shownButtons is later compared as an ordered list, so the order buttons() reports is
      // pinned as well.
      for (QAbstractButton* b : box.buttons()) shownButtons << b->text();
      for (QAbstractButton* b : box.buttons())
        if (b->text() == text) return b;
      // With no label matching, the runner answers with no button at all.
      return nullptr;
    });
  }

  QList<QUrl> opened;
  QString shownText, shownInfo;
  QStringList shownButtons;
};

}  // namespace

// nullptr and "" both fall back to "1.0", while a non-empty value such as "2.4.1" passes through
// unchanged; version() must match the expected-version macro, which QStringLiteral needs as a
// string literal.
TEST(AboutPanelVersion, ProjectVersionOrOnePointZero) {
  EXPECT_EQ(AboutPanel::versionOr10(nullptr), QStringLiteral("1.0"));
  EXPECT_EQ(AboutPanel::versionOr10(""), QStringLiteral("1.0"));
  EXPECT_EQ(AboutPanel::versionOr10("2.4.1"), QStringLiteral("2.4.1"));
  EXPECT_EQ(AboutPanel::version(), QStringLiteral(TREVLO_EXPECTED_VERSION));
}

TEST_F(AboutPanelTest, ShowsNameVersionTextAndTheTwoButtons) {
  answerWith(L10n::s("about.ok"));
  EXPECT_EQ(AboutPanel::showAbout(), AboutPanel::kAnswerOK);
  // The main text is a fixed name, one space, then the build's version.
  EXPECT_EQ(shownText, QStringLiteral("Trevlo ") + QStringLiteral(TREVLO_EXPECTED_VERSION));
  EXPECT_EQ(shownInfo, L10n::s("about.info"));
  EXPECT_TRUE(shownInfo.endsWith(L10n::supportEmail()));
  EXPECT_EQ(shownButtons, (QStringList{L10n::s("about.ok"), L10n::s("about.contact")}));
  // Choosing OK must not open any link.
  EXPECT_TRUE(opened.isEmpty());
}

TEST_F(AboutPanelTest, ContactButtonOpensTheMailLinkOnce) {
  answerWith(L10n::s("about.contact"));
  EXPECT_EQ(AboutPanel::showAbout(), AboutPanel::kAnswerContact);
  // ASSERT instead of EXPECT, so opened[0] is never read from an empty list.
  ASSERT_EQ(opened.size(), 1);
  EXPECT_EQ(opened[0], QUrl(QStringLiteral("mailto:") + L10n::supportEmail()));
}

TEST_F(AboutPanelTest, ReturnPicksOkAndNothingElseHappens) {
  bool defaultIsOk = false;
  // Instead of picking a button itself, this runner shows the box and presses Return, so the
  // answer comes from QMessageBox's own default-button handling.
  UiSeams::setModalRunner([&](QMessageBox& box) {
    // Checked before the key press; the && guards against a box with no default button.
    defaultIsOk = box.defaultButton() && box.defaultButton()->text() == L10n::s("about.ok");
    box.show();
    QTest::keyClick(&box, Qt::Key_Return);
    return box.clickedButton();
  });
  EXPECT_EQ(AboutPanel::showAbout(), AboutPanel::kAnswerOK);
  EXPECT_TRUE(defaultIsOk);
  EXPECT_TRUE(opened.isEmpty());
}

// Escape and the title bar's close button close the panel as "about.ok" does.
TEST_F(AboutPanelTest, EscapeAndTheCloseButtonCloseThePanelAsOk) {
  for (const bool viaCloseButton : {false, true}) {
    SCOPED_TRACE(viaCloseButton ? "close button" : "Escape");
    UiSeams::setModalRunner([&](QMessageBox& box) {
      box.show();
      if (viaCloseButton) {
        box.close();
      } else {
        QTest::keyClick(&box, Qt::Key_Escape);
      }
      // Whatever clickedButton reports after Escape or a close, showAbout must turn it into
      // kAnswerOK.
      EXPECT_TRUE(box.isHidden());
      return box.clickedButton();
    });
    EXPECT_EQ(AboutPanel::showAbout(), AboutPanel::kAnswerOK);
    EXPECT_TRUE(opened.isEmpty());
  }
}
