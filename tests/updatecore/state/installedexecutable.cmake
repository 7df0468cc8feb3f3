# The executable validation tests read the PE fixtures of tests/platform/pefixtures.cmake.
if(TARGET tst_installedexecutable)
    add_dependencies(tst_installedexecutable zv_pe_fixtures)
    target_compile_definitions(tst_installedexecutable PRIVATE ZENTROVA_PE_FIXTURES="${ZENTROVA_PE_FIXTURES}"
        ZENTROVA_PROJECT_VERSION="${PROJECT_VERSION}")
endif()
if(TARGET tst_installedexecutable AND TARGET Kestrad)
    add_dependencies(tst_installedexecutable Kestrad)
    target_compile_definitions(tst_installedexecutable PRIVATE ZENTROVA_KESTRAD="$<TARGET_FILE:Kestrad>")
endif()
