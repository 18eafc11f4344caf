# hushwave_embed(TARGET SYMBOL FILE): compiles FILE into TARGET as
#   extern const unsigned char SYMBOL[];  extern const std::size_t SYMBOL_size;
# (both in namespace hushwave::assets).
#
# With GCC or Clang (native and mingw-w64 alike) the bytes go straight into an object file: a small
# assembler source includes FILE with `.incbin` and defines the two symbols under their C++ names,
# so a changed asset costs one assembler run of a fraction of a second instead of compiling an
# array literal (the 7.9 MB DeepFilterNet bundle became a 28.7 MB C++ file: about 23 s of CPU and
# 900 MB of memory). Other compilers get that array from the host tool hushwave_bin2c, which turns
# the bytes into an array at build time.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND NOT HUSHWAVE_EMBED_WITH_BIN2C)
    # Assembled by the C (or C++) compiler driver, which preprocesses the .S file: the template picks
    # the section syntax of the object format (ELF or PE/COFF).
    enable_language(ASM)

    function(hushwave_embed target symbol file)
        get_filename_component(abs "${file}" ABSOLUTE)
        # Itanium C++ mangling of hushwave::assets::SYMBOL and ::SYMBOL_size (GCC and Clang, mingw too)
        string(LENGTH "${symbol}" n)
        math(EXPR n_size "${n} + 5")
        set(HUSHWAVE_EMBED_DATA "_ZN8hushwave6assets${n}${symbol}E")
        set(HUSHWAVE_EMBED_SIZE "_ZN8hushwave6assets${n_size}${symbol}_sizeE")
        set(HUSHWAVE_EMBED_FILE "${abs}")
        if(CMAKE_SIZEOF_VOID_P EQUAL 8)
            set(HUSHWAVE_EMBED_WORD ".quad")
        else()
            set(HUSHWAVE_EMBED_WORD ".long")
        endif()
        set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.S")
        configure_file("${_hushwave_embed_dir}/embed_incbin.S.in" "${out}" @ONLY)
        # .incbin is invisible to dependency scanning: reassemble when the asset changes.
        set_source_files_properties("${out}" PROPERTIES OBJECT_DEPENDS "${abs}")
        target_sources(${target} PRIVATE "${out}")
    endfunction()
    set(_hushwave_embed_dir "${CMAKE_CURRENT_LIST_DIR}")
    return()
endif()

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
