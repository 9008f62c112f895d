# What a user gets: the Windows programs' resources, the install rules of both
# programs and their documents, and the packages CPack makes from them (a zip for
# Windows, a .deb natively). scripts/release drives it from a clean tree.

option(DECK_RELEASE "a release build: reproducible paths and time stamps" OFF)

# Paths of the build machine stay out of the programs (assertions, debugging info).
if(DECK_RELEASE)
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.
                      -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
endif()

set(deck_guide ${CMAKE_SOURCE_DIR}/docs/guide.md)
set(deck_render ${CMAKE_SOURCE_DIR}/tools/guide/render.py)
set(deck_docs ${CMAKE_BINARY_DIR}/docs)
set(DECK_MAINTAINER "KESTU8 Deck maintainers <maintainers@users.noreply.c-seed-ec58072d.example>"
    CACHE STRING "the packages' maintainer: a name and a mail address that reaches them")
# The documents' date: the commit's when SOURCE_DATE_EPOCH is set (scripts/release sets it),
# which string(TIMESTAMP) honours.
string(TIMESTAMP deck_date "%Y-%m-%d" UTC)
string(TIMESTAMP deck_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)

# The icon, drawn in data/kestu8-deck.svg, rendered at the sizes Windows and the hicolor
# theme use. rsvg-convert and icotool are needed only by the targets that use them.
set(deck_icon_svg ${CMAKE_SOURCE_DIR}/data/kestu8-deck.svg)
set(deck_icons ${CMAKE_BINARY_DIR}/icons)
function(deck_icon_png size out)
  set(png ${deck_icons}/${size}x${size}/kestu8-deck.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${deck_icons}/${size}x${size}
    COMMAND rsvg-convert -w ${size} -h ${size} -o ${png} ${deck_icon_svg}
    DEPENDS ${deck_icon_svg} VERBATIM)
  set(${out} ${png} PARENT_SCOPE)
endfunction()

# The version resource and the manifest of each .exe: what Explorer's Properties page
# shows. The resources add no imports.
if(WIN32)
  enable_language(RC)
  set(deck_res_dir ${CMAKE_BINARY_DIR}/resources)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/deck.manifest ${deck_res_dir}/deck.manifest COPYONLY)
  # Explorer's sizes; the largest kept as PNG, as Windows Vista and later read it.
  set(deck_ico_pngs)
  foreach(size 16 24 32 48 256)
    deck_icon_png(${size} png)
    list(APPEND deck_ico_pngs ${png})
  endforeach()
  list(POP_BACK deck_ico_pngs deck_ico_large)
  add_custom_command(OUTPUT ${deck_res_dir}/kestu8-deck.ico
    COMMAND icotool -c -o ${deck_res_dir}/kestu8-deck.ico ${deck_ico_pngs} -r ${deck_ico_large}
    DEPENDS ${deck_ico_pngs} ${deck_ico_large} VERBATIM)
  foreach(pair "kestu8-deck|KESTU8 Deck agent" "kestu8-deck-show|KESTU8 Deck command-line Show")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 DECK_RC_TARGET)
    list(GET pair 1 DECK_RC_DESCRIPTION)
    configure_file(${CMAKE_SOURCE_DIR}/cmake/deck.rc.in ${deck_res_dir}/${DECK_RC_TARGET}.rc @ONLY)
    target_sources(${DECK_RC_TARGET} PRIVATE ${deck_res_dir}/${DECK_RC_TARGET}.rc
                   ${deck_res_dir}/kestu8-deck.ico)
    set_source_files_properties(${deck_res_dir}/${DECK_RC_TARGET}.rc PROPERTIES
                                OBJECT_DEPENDS "${deck_res_dir}/deck.manifest;${deck_res_dir}/kestu8-deck.ico")
    # The linker's own time stamp in the PE header would make every build differ.
    target_link_options(${DECK_RC_TARGET} PRIVATE -Wl,--no-insert-timestamp)
  endforeach()
endif()

# The guide without its notes to the tests: README.txt with CRLF line ends for Windows;
# man pages and the Markdown guide for Linux.
if(WIN32)
  add_custom_command(OUTPUT ${deck_docs}/README.txt
    COMMAND /usr/bin/python3 ${deck_render} text ${deck_guide} ${deck_docs}/README.txt
    DEPENDS ${deck_guide} ${deck_render} VERBATIM)
  add_custom_target(deck-docs ALL DEPENDS ${deck_docs}/README.txt)
  install(TARGETS kestu8-deck kestu8-deck-show RUNTIME DESTINATION .)
  install(FILES ${deck_docs}/README.txt DESTINATION .)
  install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
  install(FILES ${CMAKE_SOURCE_DIR}/THIRD-PARTY-NOTICES.txt DESTINATION .)
else()
  add_custom_command(OUTPUT ${deck_docs}/guide.md
    COMMAND /usr/bin/python3 ${deck_render} markdown ${deck_guide} ${deck_docs}/guide.md
    DEPENDS ${deck_guide} ${deck_render} VERBATIM)
  set(deck_pages)
  foreach(page kestu8-deck kestu8-deck-show)
    add_custom_command(OUTPUT ${deck_docs}/${page}.1.gz
      COMMAND /usr/bin/python3 ${deck_render} man ${deck_guide} ${deck_docs}/${page}.1
              --page ${page} --version ${PROJECT_VERSION} --date ${deck_date}
      COMMAND gzip -n -9 -f ${deck_docs}/${page}.1
      DEPENDS ${deck_guide} ${deck_render} VERBATIM)
    list(APPEND deck_pages ${deck_docs}/${page}.1.gz)
  endforeach()
  # Debian's machine-readable copyright file: this project's license, and the GCC
  # runtime linked into the agent.
  file(READ ${CMAKE_SOURCE_DIR}/LICENSE deck_license)
  string(REGEX REPLACE "\n\n" "\n.\n" deck_license "${deck_license}")
  string(REGEX REPLACE "\n([^\n])" "\n \\1" deck_license "${deck_license}")
  string(REGEX REPLACE "^MIT License\n \\.\n" "" deck_license "${deck_license}")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/copyright.in ${deck_docs}/copyright @ONLY)
  # This release's entry of the package's changelog, which a native package keeps as
  # changelog.gz.
  configure_file(${CMAKE_SOURCE_DIR}/cmake/changelog.in ${deck_docs}/changelog @ONLY)
  add_custom_command(OUTPUT ${deck_docs}/changelog.gz
    COMMAND gzip -n -9 -k -f ${deck_docs}/changelog
    DEPENDS ${deck_docs}/changelog VERBATIM)
  # The menu's icon in the hicolor theme's sizes, and the drawing itself.
  set(deck_theme_pngs)
  foreach(size 16 22 24 32 48 64 128 256)
    deck_icon_png(${size} png)
    list(APPEND deck_theme_pngs ${png})
  endforeach()
  add_custom_target(deck-docs ALL DEPENDS ${deck_pages} ${deck_docs}/guide.md ${deck_docs}/changelog.gz
                  ${deck_theme_pngs})
  include(GNUInstallDirs)
  install(TARGETS kestu8-deck kestu8-deck-show RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Stripped as Debian strips its packages: the compilers' notes go too.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(p kestu8-deck kestu8-deck-show)
        execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
                        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${p}\"
                        COMMAND_ERROR_IS_FATAL ANY)
      endforeach()
    endif()")
  install(FILES ${deck_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${deck_docs}/guide.md ${deck_docs}/copyright ${deck_docs}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestu8-deck)
  install(FILES ${CMAKE_SOURCE_DIR}/data/kestu8-deck.desktop
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/data/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME kestu8-deck)
  foreach(size 16 22 24 32 48 64 128 256)
    install(FILES ${deck_icons}/${size}x${size}/kestu8-deck.png
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
  install(FILES ${deck_icon_svg} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps)
endif()

set(CPACK_PACKAGE_NAME kestu8-deck)
set(CPACK_PACKAGE_VENDOR "the KESTU8 Deck agent authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "lets a paired Show on the local network drive this computer")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_THREADS 1)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME kestu8-deck-${PROJECT_VERSION}-windows-x64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DECK_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Loaded at run time, so shlibdeps cannot see them; they press keys and open apps on
  # every desktop the agent supports, so they are Depends: XCB with its XTest and XKB
  # extensions and libxkbcommon for X11, Wayland, D-Bus for the portal, GIO for the app
  # catalogue and opening. Only the advertisement is optional: a Show can add the
  # computer by its address.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libxcb1, libxcb-xtest0, libxcb-xkb1, libxkbcommon0, libxkbcommon-x11-0, libwayland-client0, libdbus-1-3, libglib2.0-0")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "avahi-daemon")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "A console program that lets a paired controller on the local network (the\n\
Show) press key combinations, type text, open web addresses and installed\n\
apps, and run the commands its user listed in a scripts file. Connections are\n\
authenticated with a Noise NNpsk0 handshake keyed by the pairing key that the\n\
agent prints at start.\n\n\
kestu8-deck-show is a command-line Show for trying an agent out.")
endif()
include(CPack)
