# The whole-system tests run the real programs from a sandbox installation; the shared set-up
# (installation, endpoint, processes) is the E2eSystem fixture of this folder. The product is the
# sample product of tools/, whose 1.0.0 tree is installed and whose 1.1.0 tree is the package.
file(GLOB e2e_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tst_*.cpp)
foreach(test_source ${e2e_tests})
    get_filename_component(test_name ${test_source} NAME_WE)
    if(NOT TARGET ${test_name} OR NOT TARGET Kestrad OR NOT TARGET Vellion OR NOT TARGET uninstall
       OR NOT TARGET zv_sample_product OR NOT TARGET zv_installer)
        continue()
    endif()
    target_sources(${test_name} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/e2esystem.cpp ${CMAKE_CURRENT_LIST_DIR}/e2esystem.h)
    target_include_directories(${test_name} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    target_compile_definitions(${test_name} PRIVATE
        ZENTROVA_KESTRAD_PROGRAM="$<TARGET_FILE:Kestrad>"
        ZENTROVA_VELLION_PROGRAM="$<TARGET_FILE:Vellion>"
        ZENTROVA_UNINSTALL_PROGRAM="$<TARGET_FILE:uninstall>"
        ZENTROVA_INSTALLER_PROGRAM="$<TARGET_FILE:zv_installer>"
        ZENTROVA_SAMPLE_PRODUCT_OLD="$<TARGET_FILE:zv_sample_product_1_0_0>"
        ZENTROVA_SAMPLE_PRODUCT_NEW="$<TARGET_FILE:zv_sample_product_1_1_0>")
    add_dependencies(${test_name} Kestrad Vellion uninstall zv_sample_product zv_installer)
endforeach()
