# hushwave_embed(TARGET SYMBOL FILE): compiles FILE into TARGET as
#   extern const unsigned char SYMBOL[];  extern const std::size_t SYMBOL_size;
# (both in namespace hushwave::assets). The bytes are turned into an array by a small host tool at build time.
add_executable(hushwave_bin2c ${CMAKE_CURRENT_LIST_DIR}/bin2c.cpp)
set_target_properties(hushwave_bin2c PROPERTIES CXX_STANDARD 17)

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
