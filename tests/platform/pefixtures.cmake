# Real PE files for the executable-image tests, built with the Windows cross binutils (no
# compiler needed): a tiny entry point, with or without a windres-built version resource.
# Tests find them in ZENTROVA_PE_FIXTURES and depend on the target zv_pe_fixtures.
find_program(ZENTROVA_MINGW_AS x86_64-w64-mingw32-as REQUIRED)
find_program(ZENTROVA_MINGW_LD x86_64-w64-mingw32-ld REQUIRED)
find_program(ZENTROVA_MINGW_WINDRES x86_64-w64-mingw32-windres REQUIRED)

set(ZENTROVA_PE_FIXTURES ${CMAKE_BINARY_DIR}/tests/pefixtures)
set(pe_fixture_sources ${CMAKE_SOURCE_DIR}/tests/data/pe)
set(pe_fixture_outputs)

# 64-bit images only: the cross binutils carry no 32-bit linker script; the tests reach the
# 32-bit optional-header magic by patching bytes.
add_custom_command(OUTPUT ${ZENTROVA_PE_FIXTURES}/entry.o
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZENTROVA_PE_FIXTURES}
    COMMAND ${ZENTROVA_MINGW_AS} --64 ${pe_fixture_sources}/entry.s -o ${ZENTROVA_PE_FIXTURES}/entry.o
    DEPENDS ${pe_fixture_sources}/entry.s
    VERBATIM)

#   zentrova_pe_fixture(NAME name [VERSION 1,2,3,4] [TABLE 040904b0]
#       [TRANSLATION "0x409, 1200" | NONE] [STRINGS "Name=Value"...])
# Without VERSION and STRINGS the file has no version resource.
function(zentrova_pe_fixture)
    cmake_parse_arguments(F "" "NAME;VERSION;TABLE;TRANSLATION" "STRINGS" ${ARGN})
    set(output ${ZENTROVA_PE_FIXTURES}/${F_NAME}.exe)
    set(objects ${ZENTROVA_PE_FIXTURES}/entry.o)
    if(F_VERSION OR F_STRINGS)
        if(NOT F_VERSION)
            set(F_VERSION "0,0,0,0")
        endif()
        if(NOT F_TABLE)
            set(F_TABLE 040904b0)
        endif()
        if(NOT F_TRANSLATION)
            set(F_TRANSLATION "0x409, 1200")
        endif()
        set(fixture_file_version ${F_VERSION})
        set(fixture_table ${F_TABLE})
        set(fixture_values "")
        foreach(pair IN LISTS F_STRINGS)
            string(FIND "${pair}" "=" equals)
            string(SUBSTRING "${pair}" 0 ${equals} name)
            math(EXPR value_start "${equals} + 1")
            string(SUBSTRING "${pair}" ${value_start} -1 value)
            string(APPEND fixture_values "            VALUE \"${name}\", \"${value}\"\n")
        endforeach()
        if(F_TRANSLATION STREQUAL "NONE")
            set(fixture_translation "")
        else()
            set(fixture_translation
                "    BLOCK \"VarFileInfo\"\n    BEGIN\n        VALUE \"Translation\", ${F_TRANSLATION}\n    END\n")
        endif()
        set(rc ${ZENTROVA_PE_FIXTURES}/${F_NAME}.rc)
        configure_file(${pe_fixture_sources}/version.rc.in ${rc} @ONLY)
        add_custom_command(OUTPUT ${ZENTROVA_PE_FIXTURES}/${F_NAME}.res.o
            COMMAND ${ZENTROVA_MINGW_WINDRES} --preprocessor=cpp -i ${rc} -o ${ZENTROVA_PE_FIXTURES}/${F_NAME}.res.o
            DEPENDS ${rc}
            VERBATIM)
        list(APPEND objects ${ZENTROVA_PE_FIXTURES}/${F_NAME}.res.o)
    endif()
    add_custom_command(OUTPUT ${output}
        COMMAND ${ZENTROVA_MINGW_LD} -m i386pep --entry=_start ${objects} -o ${output}
        DEPENDS ${objects}
        VERBATIM)
    set(pe_fixture_outputs ${pe_fixture_outputs} ${output} PARENT_SCOPE)
endfunction()

zentrova_pe_fixture(NAME plain64)
zentrova_pe_fixture(NAME version1234 VERSION "1,2,3,4"
    STRINGS "CompanyName=Zentrova Ltd" "FileDescription=Zentrova" "FileVersion=1.2.3.4"
            "OriginalFilename=Zentrova.EXE" "ProductName=Zentrova Desktop")
# The same strings as the layout test builds with the platform's generator.
zentrova_pe_fixture(NAME generated VERSION "7,0,65535,12"
    STRINGS "CompanyName=Zentrova" "FileDescription=" "FileVersion=7.0.65535.12" "OriginalFilename="
            "ProductName=Zentrova Test Helper" "ProductVersion=7.0.65535.12")
# Identity rule table.
zentrova_pe_fixture(NAME product_desktop STRINGS "ProductName=Zentrova Desktop")
zentrova_pe_fixture(NAME product_other_company_match STRINGS "CompanyName=Zentrova" "ProductName=Other Tool")
zentrova_pe_fixture(NAME company_only_match STRINGS "CompanyName=Zentrova Ltd" "ProductName=" "FileDescription=")
zentrova_pe_fixture(NAME company_only_other STRINGS "CompanyName=Other Corp")
zentrova_pe_fixture(NAME all_empty STRINGS "CompanyName=" "ProductName=" "FileDescription=" "OriginalFilename=")
zentrova_pe_fixture(NAME description_punctuated STRINGS "FileDescription=ZENTROVA-app" "CompanyName=Other Corp")
zentrova_pe_fixture(NAME product_spaced STRINGS "ProductName=  Zen trova  ")
zentrova_pe_fixture(NAME description_match_product_other STRINGS "ProductName=Other" "FileDescription=zentrova")
zentrova_pe_fixture(NAME blank_strings STRINGS "ProductName=   " "CompanyName= " "FileDescription=")
# Translation table rules.
zentrova_pe_fixture(NAME no_translation TRANSLATION NONE STRINGS "ProductName=Other Tool")
zentrova_pe_fixture(NAME table_upper_case TABLE 040904B0 STRINGS "ProductName=Other Tool")
zentrova_pe_fixture(NAME translation_elsewhere TRANSLATION "0x407, 1252" STRINGS "ProductName=Other Tool")
# File name rule.
zentrova_pe_fixture(NAME original_no_suffix STRINGS "ProductName=Zentrova" "OriginalFilename=Zentrova")
zentrova_pe_fixture(NAME original_with_folder STRINGS "ProductName=Zentrova" "OriginalFilename=out\\\\Zentrova.exe")

add_custom_target(zv_pe_fixtures DEPENDS ${pe_fixture_outputs})

foreach(fixture_test tst_executableimage)
    if(TARGET ${fixture_test})
        add_dependencies(${fixture_test} zv_pe_fixtures)
        target_compile_definitions(${fixture_test} PRIVATE ZENTROVA_PE_FIXTURES="${ZENTROVA_PE_FIXTURES}")
    endif()
endforeach()
