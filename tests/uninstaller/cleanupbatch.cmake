# The cleanup script runs a temporary copy of the real uninstaller in its cleanup mode.
if(TARGET tst_cleanupbatch AND TARGET uninstall)
    target_compile_definitions(tst_cleanupbatch PRIVATE ZENTROVA_UNINSTALL_PROGRAM="$<TARGET_FILE:uninstall>")
    add_dependencies(tst_cleanupbatch uninstall)
endif()
