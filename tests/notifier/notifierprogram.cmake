# The program tests run the real notifier, copied under its installed name.
if(TARGET tst_vellionprogram)
    target_compile_definitions(tst_vellionprogram PRIVATE ZENTROVA_VELLION_PROGRAM="$<TARGET_FILE:Vellion>")
    add_dependencies(tst_vellionprogram Vellion)
endif()
