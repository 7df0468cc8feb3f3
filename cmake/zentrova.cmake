# Shared build helpers.

# A library whose sources are every .cpp/.h in the given folders (relative to the current source dir).
function(zentrova_glob_sources out)
    set(result)
    foreach(dir ${ARGN})
        file(GLOB found CONFIGURE_DEPENDS
            ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.h)
        list(APPEND result ${found})
    endforeach()
    set(${out} ${result} PARENT_SCOPE)
endfunction()

# One Qt Test executable per source file, registered with CTest.
#   zentrova_add_qt_test(NAME name SOURCES a.cpp [b.cpp] LIBS lib... [TIMEOUT s] [LABELS l])
function(zentrova_add_qt_test)
    cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE testsupport ${T_LIBS} Qt6::Test)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    # Generous bounds, for the whole program and for each test function: the suite must pass on a machine
    # kept busy by other work, where the longest programs take several times as long as alone.
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 1800)
    endif()
    math(EXPR function_timeout_ms "${T_TIMEOUT} * 1000")
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "QTEST_FUNCTION_TIMEOUT=${function_timeout_ms}")
    if(T_LABELS)
        set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
    endif()
endfunction()

# Gives an executable its version resource: the VS_VERSIONINFO bytes a Windows resource compiler
# would produce, in the ELF section ".zv_version" that the platform's version reader reads.
#   zentrova_add_version_section(TARGET target FILE_VERSION 1.2.3.4 [PRODUCT_VERSION v]
#       [PRODUCT_NAME text] [FILE_DESCRIPTION text] [COMPANY_NAME text] [ORIGINAL_FILENAME text]
#       [INTERNAL_NAME text] [LEGAL_COPYRIGHT text])
# A string keyword given with "" is written as an empty string; one left out is not written.
# The bytes come from our own small generator (zv_versionresource, sharing the platform's layout
# code) rather than windres plus a .res extraction step: product builds then need no Windows
# cross tools, and a test compares the generator's bytes with windres output to keep them equal.
# It may be called from another directory than the target's: the bytes are made by a custom
# target of the calling directory that the program depends on.
function(zentrova_add_version_section)
    set(string_keywords PRODUCT_NAME FILE_DESCRIPTION COMPANY_NAME ORIGINAL_FILENAME INTERNAL_NAME LEGAL_COPYRIGHT)
    cmake_parse_arguments(V "" "TARGET;FILE_VERSION;PRODUCT_VERSION;${string_keywords}" "" ${ARGN})
    if(NOT V_TARGET OR NOT V_FILE_VERSION)
        message(FATAL_ERROR "zentrova_add_version_section needs TARGET and FILE_VERSION")
    endif()
    # A program's own call wins over a default applied later for the same target.
    if(TARGET ${V_TARGET}_version_resource)
        return()
    endif()
    if(NOT V_PRODUCT_VERSION)
        set(V_PRODUCT_VERSION ${V_FILE_VERSION})
    endif()

    # Resource names in the order resource scripts usually list them.
    set(names
        "COMPANY_NAME:CompanyName" "FILE_DESCRIPTION:FileDescription" "FILE_VERSION:FileVersion"
        "INTERNAL_NAME:InternalName" "LEGAL_COPYRIGHT:LegalCopyright" "ORIGINAL_FILENAME:OriginalFilename"
        "PRODUCT_NAME:ProductName" "PRODUCT_VERSION:ProductVersion")
    set(pairs)
    foreach(entry ${names})
        string(REPLACE ":" ";" parts ${entry})
        list(GET parts 0 keyword)
        list(GET parts 1 name)
        if(DEFINED V_${keyword} OR "${keyword}" IN_LIST V_KEYWORDS_MISSING_VALUES)
            list(APPEND pairs "${name}=${V_${keyword}}")
        endif()
    endforeach()

    set(dir ${CMAKE_CURRENT_BINARY_DIR}/${V_TARGET}_version)
    set(bytes ${dir}/versioninfo.bin)
    set(source ${dir}/versionsection.cpp)
    add_custom_command(OUTPUT ${bytes}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
        COMMAND zv_versionresource ${bytes} ${V_FILE_VERSION} ${V_PRODUCT_VERSION} ${pairs}
        DEPENDS zv_versionresource
        COMMENT "Version resource of ${V_TARGET}"
        VERBATIM)
    file(CONFIGURE OUTPUT ${source} CONTENT
"// Generated: the version resource of @V_TARGET@ as a non-loaded ELF section.
asm(\".pushsection .zv_version,\\\"\\\",@progbits\\n\"
    \".incbin \\\"@bytes@\\\"\\n\"
    \".popsection\\n\");
" @ONLY)
    target_sources(${V_TARGET} PRIVATE ${source})
    set_source_files_properties(${source} TARGET_DIRECTORY ${V_TARGET} PROPERTIES OBJECT_DEPENDS ${bytes})
    add_custom_target(${V_TARGET}_version_resource DEPENDS ${bytes})
    add_dependencies(${V_TARGET} ${V_TARGET}_version_resource)
endfunction()

# The scrambled form of a text, as Security::SecurityManager::encodeString makes it, in hexadecimal:
# each UTF-8 byte XORed with the key byte at its index modulo the key's length. The key must stay
# the security manager's (the service tests pin that both agree).
#   zentrova_scramble_text(out "text")
function(zentrova_scramble_text out text)
    set(key "Zv7#qP2x!Lm9@kR4tW8")
    string(LENGTH "${key}" key_length)
    string(HEX "${key}" key_hex)
    string(HEX "${text}" text_hex)
    string(LENGTH "${text_hex}" hex_length)
    set(result "")
    set(index 0)
    set(offset 0)
    while(offset LESS hex_length)
        string(SUBSTRING "${text_hex}" ${offset} 2 text_byte)
        math(EXPR key_offset "(${index} % ${key_length}) * 2")
        string(SUBSTRING "${key_hex}" ${key_offset} 2 key_byte)
        math(EXPR mixed "0x${text_byte} ^ 0x${key_byte}" OUTPUT_FORMAT HEXADECIMAL)
        string(SUBSTRING "${mixed}" 2 -1 mixed)
        string(LENGTH "${mixed}" mixed_length)
        if(mixed_length LESS 2)
            set(mixed "0${mixed}")
        endif()
        string(TOLOWER "${mixed}" mixed)
        string(APPEND result "${mixed}")
        math(EXPR index "${index} + 1")
        math(EXPR offset "${offset} + 2")
    endwhile()
    set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Embeds a file, or the executable of a program target, as RCDATA resource ID of an executable;
# the running program finds it with Platform::findResource(ID). The bytes are linked in with
# ".incbin" and registered before main, so only the executable carries them.
#   zentrova_embed_resource(TARGET exe ID number FILE path)
#   zentrova_embed_resource(TARGET exe ID number PROGRAM target)
function(zentrova_embed_resource)
    cmake_parse_arguments(R "" "TARGET;ID;FILE;PROGRAM" "" ${ARGN})
    if(NOT R_TARGET OR NOT R_ID MATCHES "^[0-9]+$" OR (NOT R_FILE AND NOT R_PROGRAM) OR (R_FILE AND R_PROGRAM))
        message(FATAL_ERROR "zentrova_embed_resource needs TARGET, a numeric ID and one of FILE or PROGRAM")
    endif()
    get_property(ids TARGET ${R_TARGET} PROPERTY ZENTROVA_RESOURCE_IDS)
    if(R_ID IN_LIST ids)
        message(FATAL_ERROR "${R_TARGET} already embeds resource ${R_ID}")
    endif()
    set_property(TARGET ${R_TARGET} APPEND PROPERTY ZENTROVA_RESOURCE_IDS ${R_ID})

    # The bytes are copied to a fixed path first, so that the object is rebuilt when they change.
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/${R_TARGET}_resources)
    set(payload ${dir}/resource_${R_ID}.bin)
    if(R_PROGRAM)
        set(input "$<TARGET_FILE:${R_PROGRAM}>")
        set(input_dependency ${R_PROGRAM})
    else()
        get_filename_component(input "${R_FILE}" ABSOLUTE)
        set(input_dependency ${input})
    endif()
    add_custom_command(OUTPUT ${payload}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
        COMMAND ${CMAKE_COMMAND} -E copy ${input} ${payload}
        DEPENDS ${input_dependency}
        COMMENT "Resource ${R_ID} of ${R_TARGET}"
        VERBATIM)
    add_custom_target(${R_TARGET}_resource_${R_ID} DEPENDS ${payload})
    add_dependencies(${R_TARGET} ${R_TARGET}_resource_${R_ID})

    set(symbol "zv_resource_${R_ID}")
    set(source ${dir}/resource_${R_ID}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT
"// Generated: resource ${R_ID} of ${R_TARGET}.
#include <platform/resources.h>

asm(\".pushsection .rodata.${symbol},\\\"a\\\",@progbits\\n\"
    \".balign 16\\n\"
    \".globl ${symbol}_begin\\n\"
    \".hidden ${symbol}_begin\\n\"
    \"${symbol}_begin:\\n\"
    \".incbin \\\"${payload}\\\"\\n\"
    \".globl ${symbol}_end\\n\"
    \".hidden ${symbol}_end\\n\"
    \"${symbol}_end:\\n\"
    \".popsection\\n\");

extern \"C\" const unsigned char ${symbol}_begin[];
extern \"C\" const unsigned char ${symbol}_end[];

namespace {
[[maybe_unused]] const bool registered
    = Platform::registerResource(${R_ID}, ${symbol}_begin, static_cast<size_t>(${symbol}_end - ${symbol}_begin));
}
" @ONLY)
    target_sources(${R_TARGET} PRIVATE ${source})
    target_link_libraries(${R_TARGET} PRIVATE platform)
    set_source_files_properties(${source} TARGET_DIRECTORY ${R_TARGET} PROPERTIES OBJECT_DEPENDS "${payload}")
endfunction()
