# hushwave_embed(TARGET SYMBOL FILE): compiles FILE into TARGET as
#   extern const unsigned char SYMBOL[];  extern const std::size_t SYMBOL_size;
# (both in namespace hushwave::assets). The bytes are turned into an array by a small host tool at build time.
# When cross-compiling, the tool must run on the build machine: it is compiled there with the
# build machine's own compiler at configure time.
if(CMAKE_CROSSCOMPILING)
    find_program(HUSHWAVE_HOST_CXX NAMES c++ g++ REQUIRED NO_CMAKE_FIND_ROOT_PATH)
    set(_bin2c "${CMAKE_BINARY_DIR}/host/hushwave_bin2c")
    file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/host")
    execute_process(
        COMMAND ${HUSHWAVE_HOST_CXX} -std=c++17 -O2 -o "${_bin2c}" "${CMAKE_CURRENT_LIST_DIR}/bin2c.cpp"
        RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "could not build the host tool hushwave_bin2c with ${HUSHWAVE_HOST_CXX}")
    endif()
    add_executable(hushwave_bin2c IMPORTED)
    set_target_properties(hushwave_bin2c PROPERTIES IMPORTED_LOCATION "${_bin2c}")
else()
    add_executable(hushwave_bin2c ${CMAKE_CURRENT_LIST_DIR}/bin2c.cpp)
    set_target_properties(hushwave_bin2c PROPERTIES CXX_STANDARD 17)
endif()

function(hushwave_embed target symbol file)
    get_filename_component(abs "${file}" ABSOLUTE)
    set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cpp")
    add_custom_command(
        OUTPUT "${out}"
        COMMAND hushwave_bin2c "${abs}" "${out}" "${symbol}"
        DEPENDS hushwave_bin2c "${abs}"
        COMMENT "Embedding ${file} as ${symbol}"
        VERBATIM)
    target_sources(${target} PRIVATE "${out}")
endfunction()
