# hushwave_win32_resources(TARGET): the Windows resources of the program, compiled into TARGET:
# the version information, an icon group of seven sizes made at build time from
# assets/app_icon.rgba (256x256 RGBA) with ImageMagick, and the manifest.
function(hushwave_win32_resources target)
    find_program(HUSHWAVE_CONVERT NAMES convert REQUIRED NO_CMAKE_FIND_ROOT_PATH)
    set(dir "${CMAKE_CURRENT_BINARY_DIR}/win32")
    set(rgba "${PROJECT_SOURCE_DIR}/assets/app_icon.rgba")
    set(ico "${dir}/hushwave.ico")
    set(manifest "${PROJECT_SOURCE_DIR}/src/platform/win32_hushwave.manifest")
    file(MAKE_DIRECTORY "${dir}")
    add_custom_command(
        OUTPUT "${ico}"
        COMMAND ${HUSHWAVE_CONVERT} -size 256x256 -depth 8 "rgba:${rgba}"
                -define icon:auto-resize=256,128,64,48,32,24,16 "${ico}"
        DEPENDS "${rgba}"
        COMMENT "Making the icon group from app_icon.rgba"
        VERBATIM)
    set(HUSHWAVE_ICO "${ico}")
    set(HUSHWAVE_MANIFEST "${manifest}")
    set(HUSHWAVE_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
    set(HUSHWAVE_VERSION_DOTS "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
    configure_file("${PROJECT_SOURCE_DIR}/src/platform/win32_hushwave.rc.in" "${dir}/hushwave.rc" @ONLY)
    set_source_files_properties("${dir}/hushwave.rc" PROPERTIES OBJECT_DEPENDS "${ico};${manifest}")
    target_sources(${target} PRIVATE "${dir}/hushwave.rc")
endfunction()
