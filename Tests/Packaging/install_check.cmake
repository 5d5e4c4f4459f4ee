# Installs the build into PREFIX and checks what a desktop user's system needs.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${err}")
endif()

set(expected
    bin/korvani-tuner
    share/applications/korvani-tuner.desktop
    share/icons/hicolor/scalable/apps/korvani-tuner.svg
    lib/systemd/user/korvani-tuner.service
    share/korvani-tuner/KorvaniTuner_KorvaniTuner.bundle/de.lproj/Localizable.strings
    share/korvani-tuner/KorvaniTuner_KorvaniTuner.bundle/en.lproj/Localizable.strings
    share/korvani-tuner/KorvaniTuner_KorvaniTuner.bundle/mitwirkende.txt
    share/korvani-tuner/KorvaniTuner_PelmarCore.bundle/de.lproj/Localizable.strings)
foreach(f IN LISTS expected)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# The menu entry starts the tray application by name and sits under Audio.
file(READ ${PREFIX}/share/applications/korvani-tuner.desktop entry)
foreach(line "Exec=korvani-tuner\n" "Icon=korvani-tuner\n" "Categories=AudioVideo;Audio;\n" "Type=Application\n")
  string(FIND "${entry}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the desktop entry lacks '${line}':\n${entry}")
  endif()
endforeach()
file(READ ${PREFIX}/share/icons/hicolor/scalable/apps/korvani-tuner.svg icon)
string(FIND "${icon}" "<svg" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the icon is no SVG")
endif()

# The installed program, away from the build tree, finds its catalogues:
# a missing bundle would be named on standard error.
execute_process(COMMAND ${CMAKE_COMMAND} -E env LANG=de_DE.UTF-8 ${PREFIX}/bin/korvani-tuner --stimmungen
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "installed korvani-tuner --stimmungen: status ${rc}, stderr:\n${err}")
endif()
string(FIND "${out}" "432 Hz" at)
if(at EQUAL -1)
  message(FATAL_ERROR "installed korvani-tuner --stimmungen printed:\n${out}")
endif()
file(REMOVE_RECURSE ${PREFIX})
