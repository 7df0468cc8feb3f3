# The removal sequence proves executables with the real updater programs' version resources.
if(TARGET tst_removalsequence AND TARGET Kestrad AND TARGET Vellion)
    target_compile_definitions(tst_removalsequence PRIVATE ZENTROVA_KESTRAD="$<TARGET_FILE:Kestrad>"
        ZENTROVA_VELLION="$<TARGET_FILE:Vellion>")
    add_dependencies(tst_removalsequence Kestrad Vellion)
endif()
