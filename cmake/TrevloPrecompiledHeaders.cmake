# Precompiled headers for the whole tree, given from one place once every target exists.
#
# Most of a cold build's front end is spent reading the same outside headers again in every file:
# Qt, GoogleTest and asio. trevlo_precompile_headers() (called at the end of the top-level
# CMakeLists.txt) sorts every C++ target of the tree by what it compiles against (found through its
# link libraries, transitively):
#
#   the Qt modules it uses, whether it uses GoogleTest, whether it uses asio (a library that
#   defines ASIO_STANDALONE), and its own compile options
#
# and gives each group one precompiled header, built once in a small object library of its own
# (trevlo_pch_<n>) that links the same outside targets, so it is compiled with the same macros,
# position-independence and options as the targets that reuse it (REUSE_FROM). A new target in any
# folder joins its group without a line of its own. A group with fewer than two C++ files gets no
# header: building it would cost more than it saves.
#
# GCC only. GCC takes a precompiled header only when the options and the macros the header looks at
# match, and otherwise reads the headers as text, so a mismatch costs time, never a wrong build
# (CMake adds -Winvalid-pch, which names each such file). Clang refuses such a header with an error
# instead, and its only build (preset fuzz) gives each fuzz target instrumentation flags of its own,
# so nothing could be shared there: TREVLO_PCH is off by default with clang.
#
# Local ccache needs `sloppiness = pch_defines,time_macros` to cache files built with a
# precompiled header (HACKING.md).

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(_trevlo_pch_default ON)
else()
  set(_trevlo_pch_default OFF)
endif()
option(TREVLO_PCH "Precompiled headers for Qt, GoogleTest and asio (GCC)" ${_trevlo_pch_default})

# The headers of each part, the ones the tree includes most. A header stays out when it reads a
# macro whose value differs from one target to the next (QtTest reads QT_TESTCASE_BUILDDIR).
set(_trevlo_pch_std
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib>
  <cstring> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set>
  <sstream> <string> <string_view> <system_error> <thread> <vector>)
set(_trevlo_pch_GTest::gtest <gtest/gtest.h>)
set(_trevlo_pch_GTest::gmock <gmock/gmock.h>)
set(_trevlo_pch_asio <asio.hpp>)
set(_trevlo_pch_Qt6::Core
  <QByteArray> <QCoreApplication> <QDir> <QFile> <QFileInfo> <QHash> <QList> <QObject>
  <QSocketNotifier> <QString> <QStringList> <QTemporaryDir> <QTimer> <QVariant>)
set(_trevlo_pch_Qt6::Gui <QGuiApplication> <QIcon>)
set(_trevlo_pch_Qt6::Widgets <QApplication> <QLabel> <QWidget>)
set(_trevlo_pch_Qt6::DBus
  <QDBusArgument> <QDBusConnection> <QDBusMessage> <QDBusObjectPath> <QDBusVariant>)

# Every build system target of <dir> and the folders below it.
function(_trevlo_pch_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _trevlo_pch_targets(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The targets <target> compiles against: its link libraries and, transitively, their interface link
# libraries. Link-only entries and other generator expressions give no compile usage and are left out.
function(_trevlo_pch_closure target out)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue t)
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(aliased ${t} ALIASED_TARGET)
    if(aliased)
      list(APPEND queue ${aliased})
      continue()
    endif()
    if(t STREQUAL target)
      get_target_property(libs ${t} LINK_LIBRARIES)
    else()
      get_target_property(libs ${t} INTERFACE_LINK_LIBRARIES)
    endif()
    foreach(lib IN LISTS libs)
      if(lib AND NOT lib MATCHES "\\$<")
        list(APPEND queue ${lib})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(trevlo_precompile_headers)
  if(NOT TREVLO_PCH OR CMAKE_DISABLE_PRECOMPILE_HEADERS)
    return()
  endif()
  _trevlo_pch_targets(${PROJECT_SOURCE_DIR} targets)
  set(keys "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(imported ${target} IMPORTED)
    get_target_property(own_pch ${target} PRECOMPILE_HEADERS)
    if(imported OR own_pch OR NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    list(LENGTH sources files)
    if(files EQUAL 0)
      continue()
    endif()
    get_target_property(autogen ${target} AUTOMOC)
    if(autogen)
      math(EXPR files "${files} + 1") # AUTOMOC's mocs_compilation.cpp
    endif()

    _trevlo_pch_closure(${target} closure)
    set(uses "")
    set(asio OFF)
    foreach(dep IN LISTS closure)
      if(dep MATCHES "^Qt6::(Core|Gui|Widgets|DBus)$" OR dep MATCHES "^GTest::(gtest|gmock)$")
        list(APPEND uses ${dep})
      endif()
      if(dep STREQUAL target)
        get_target_property(defs ${dep} COMPILE_DEFINITIONS)
      else()
        get_target_property(defs ${dep} INTERFACE_COMPILE_DEFINITIONS)
      endif()
      if(defs AND "ASIO_STANDALONE" IN_LIST defs)
        set(asio ON)
      endif()
    endforeach()
    if(asio)
      list(APPEND uses asio)
    endif()
    list(REMOVE_DUPLICATES uses)
    list(SORT uses)
    if(NOT uses)
      continue()
    endif()
    get_target_property(options ${target} COMPILE_OPTIONS)
    get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
    if(NOT options)
      set(options "")
    endif()
    string(MD5 key "${uses}|${options}|${pic}")
    if(NOT key IN_LIST keys)
      list(APPEND keys ${key})
      set(uses_${key} ${uses})
      set(options_${key} ${options})
      set(pic_${key} ${pic})
      set(files_${key} 0)
      set(targets_${key} "")
    endif()
    math(EXPR files_${key} "${files_${key}} + ${files}")
    list(APPEND targets_${key} ${target})
  endforeach()

  set(n 0)
  foreach(key IN LISTS keys)
    if(files_${key} LESS 2)
      continue()
    endif()
    math(EXPR n "${n} + 1")
    set(host trevlo_pch_${n})
    set(source ${CMAKE_BINARY_DIR}/trevlo_pch/${host}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// The precompiled header's own file: nothing of its own.\n")
    add_library(${host} OBJECT ${source})
    set(headers ${_trevlo_pch_std})
    set(links "")
    foreach(use IN LISTS uses_${key})
      if(use STREQUAL "asio")
        # The macros and folder of every library that brings asio (trevlo_unix_domain_stream,
        # trevlo_activity_core).
        target_compile_definitions(${host} PRIVATE ASIO_STANDALONE ASIO_NO_DEPRECATED)
        target_include_directories(${host} PRIVATE ${ASIO_INCLUDE_DIR})
        list(APPEND links Threads::Threads)
        list(APPEND headers ${_trevlo_pch_asio})
      else()
        list(APPEND links ${use})
        list(APPEND headers ${_trevlo_pch_${use}})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES headers)
    target_link_libraries(${host} PRIVATE ${links})
    if(options_${key})
      target_compile_options(${host} PRIVATE ${options_${key}})
    endif()
    if(NOT pic_${key} STREQUAL "pic-NOTFOUND")
      set_target_properties(${host} PROPERTIES POSITION_INDEPENDENT_CODE ${pic_${key}})
    endif()
    list(TRANSFORM headers REPLACE "^(.+)$" "$<$<COMPILE_LANGUAGE:CXX>:\\1>")
    target_precompile_headers(${host} PRIVATE ${headers})
    foreach(target IN LISTS targets_${key})
      target_precompile_headers(${target} REUSE_FROM ${host})
      # The headers are C++; a target's C files (Wayland's protocol code) are compiled without them.
      get_target_property(sources ${target} SOURCES)
      list(FILTER sources INCLUDE REGEX "\\.c$")
      if(sources)
        set_source_files_properties(${sources} TARGET_DIRECTORY ${target}
          PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
    message(STATUS "Trevlo: ${host} (${uses_${key}}) precompiled for ${files_${key}} files")
  endforeach()
endfunction()
