# The program test runs the real uninstaller, copied into a sandbox installation root.
if(TARGET tst_uninstallprogram AND TARGET uninstall)
    target_compile_definitions(tst_uninstallprogram PRIVATE ZENTROVA_UNINSTALL_PROGRAM="$<TARGET_FILE:uninstall>")
    add_dependencies(tst_uninstallprogram uninstall)
endif()
