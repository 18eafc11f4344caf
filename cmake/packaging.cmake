# The Debian package: hushwave_<version>_amd64.deb with the program, hushwave-denoise,
# hushwave-cable, the desktop entry, the icon in the hicolor sizes, the AppStream metadata, the
# manual pages and the attributions. Configure with -DCMAKE_INSTALL_PREFIX=/usr, build, then
# `cpack -G DEB` in the build directory (scripts/test-package.sh does all of it).
include(GNUInstallDirs)

set(HUSHWAVE_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging/linux)
set(HUSHWAVE_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/hushwave)

install(FILES ${HUSHWAVE_PACKAGING_DIR}/org.hushwave.Hushwave.desktop DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
install(FILES ${HUSHWAVE_PACKAGING_DIR}/org.hushwave.Hushwave.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/metainfo)
foreach(size 16 24 32 48 64 128 256)
    install(FILES ${PROJECT_SOURCE_DIR}/assets/icons/${size}x${size}/hushwave.png
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
# Debian's copyright file: who made it, the project's licenses (LICENSE, LICENSE-MIT; the Apache
# License's text is on every Debian system already) and where the libraries' licenses are.
file(READ ${HUSHWAVE_PACKAGING_DIR}/copyright _copyright)
foreach(license LICENSE LICENSE-MIT)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${license})
        file(READ ${PROJECT_SOURCE_DIR}/${license} _text)
        string(APPEND _copyright "\n${license}\n-------------------------------------------------------------------------------------------------\n\n${_text}")
    endif()
endforeach()
if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE-APACHE)
    string(APPEND _copyright "\nLICENSE-APACHE: the Apache License, Version 2.0, in /usr/share/common-licenses/Apache-2.0.\n")
endif()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/packaging/copyright "${_copyright}")
install(FILES ${PROJECT_SOURCE_DIR}/THIRD-PARTY-LICENSES.txt ${CMAKE_CURRENT_BINARY_DIR}/packaging/copyright
        DESTINATION ${HUSHWAVE_DOC_DIR})

# Debian wants the changelog and the manual pages compressed, reproducibly (no name, no time).
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(_compressed)
foreach(page hushwave.1 hushwave-denoise.1 hushwave-cable.1 changelog)
    set(_in ${HUSHWAVE_PACKAGING_DIR}/${page})
    set(_out ${CMAKE_CURRENT_BINARY_DIR}/packaging/${page}.gz)
    add_custom_command(OUTPUT ${_out}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/packaging
        COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${_in} > ${_out}
        DEPENDS ${_in} VERBATIM)
    list(APPEND _compressed ${_out})
endforeach()
add_custom_target(hushwave_package_docs ALL DEPENDS ${_compressed})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/hushwave.1.gz ${CMAKE_CURRENT_BINARY_DIR}/packaging/hushwave-denoise.1.gz
              ${CMAKE_CURRENT_BINARY_DIR}/packaging/hushwave-cable.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${HUSHWAVE_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hushwave)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Hushwave developers")
set(CPACK_PACKAGE_CONTACT "The Hushwave developers <developers@hushwave.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "real-time microphone noise reducer")
# The extended description; CPack indents it and turns the empty line into " .".
set(CPACK_PACKAGE_DESCRIPTION "Hushwave captures a microphone, removes background noise in 10 ms frames
with one of two neural engines, RNNoise (fast) or DeepFilterNet (best
quality), and plays the result to an output, usually a virtual cable that a
meeting program uses as its microphone.

hushwave-cable creates such a cable through PulseAudio or PipeWire's pulse
server, and hushwave-denoise cleans recorded files.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # hushwave_1.0.0_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries the programs link, as dpkg-shlibdeps finds them; the sound server and
# OpenGL drivers are loaded at run time, so they are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse, libgl1-mesa-dri")
set(CPACK_STRIP_FILES ON)
set(CPACK_SET_DESTDIR OFF)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
