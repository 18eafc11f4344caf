# hushwave_headers(TARGET SCOPE PREFIX [HEADERS...]): gives TARGET an include directory of its own
# that holds only the listed headers of the current source folder (all its *.h when none are
# listed), reachable as "PREFIX/name.h". A library sees another's headers only by linking it, so
# an include that points against the dependency order fails to build.
# The directory is build/include/TARGET, made of links to the sources (edits need no reconfigure;
# a new header does, as a new source file does).
function(hushwave_headers target scope prefix)
    set(dir ${CMAKE_BINARY_DIR}/include/${target})
    file(REMOVE_RECURSE ${dir})
    set(headers ${ARGN})
    if(NOT headers)
        file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    endif()
    if(prefix STREQUAL ".")
        set(into ${dir})
    else()
        set(into ${dir}/${prefix})
    endif()
    file(MAKE_DIRECTORY ${into})
    foreach(header ${headers})
        file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${into}/${header} SYMBOLIC)
    endforeach()
    target_include_directories(${target} ${scope} ${dir})
endfunction()
