# The flow test runs the real uninstaller from sandbox installations.
if(TARGET tst_uninstallflow AND TARGET uninstall)
    target_compile_definitions(tst_uninstallflow PRIVATE ZENTROVA_UNINSTALL_PROGRAM="$<TARGET_FILE:uninstall>")
    add_dependencies(tst_uninstallflow uninstall)
endif()
