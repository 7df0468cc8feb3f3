# The whole-system tests run the real programs from a sandbox installation; the shared set-up
# (installation, endpoint, processes) is the E2eSystem fixture of this folder.
file(GLOB e2e_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tst_*.cpp)
foreach(test_source ${e2e_tests})
    get_filename_component(test_name ${test_source} NAME_WE)
    if(NOT TARGET ${test_name} OR NOT TARGET Kestrad OR NOT TARGET Vellion OR NOT TARGET uninstall)
        continue()
    endif()
    target_sources(${test_name} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/e2esystem.cpp ${CMAKE_CURRENT_LIST_DIR}/e2esystem.h)
    target_include_directories(${test_name} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    target_compile_definitions(${test_name} PRIVATE
        ZENTROVA_KESTRAD_PROGRAM="$<TARGET_FILE:Kestrad>"
        ZENTROVA_VELLION_PROGRAM="$<TARGET_FILE:Vellion>"
        ZENTROVA_UNINSTALL_PROGRAM="$<TARGET_FILE:uninstall>")
    add_dependencies(${test_name} Kestrad Vellion uninstall)
endforeach()
