# The flow tests run the real uninstaller, provisioned into sandbox installations by the library from the copy
# each test program carries as resource 2203, as Kestrad carries it.
foreach(test tst_uninstallflow tst_uninstallevidence tst_uninstallhostile tst_uninstallleftovers)
    if(TARGET ${test} AND TARGET uninstall)
        target_sources(${test} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sandboxinstallation.cpp)
        zentrova_embed_resource(TARGET ${test} ID 2203 PROGRAM uninstall)
        target_compile_definitions(${test} PRIVATE ZENTROVA_UNINSTALL_PROGRAM="$<TARGET_FILE:uninstall>")
    endif()
endforeach()
if(TARGET tst_uninstallflow AND TARGET Kestrad)
    target_compile_definitions(tst_uninstallflow PRIVATE ZENTROVA_KESTRAD="$<TARGET_FILE:Kestrad>")
    add_dependencies(tst_uninstallflow Kestrad)
endif()
