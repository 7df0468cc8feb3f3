# The record reader's version repair reads a real PE fixture's file version (1.2.3.4).
if(TARGET tst_installregistry)
    add_dependencies(tst_installregistry zv_pe_fixtures)
    target_compile_definitions(tst_installregistry PRIVATE ZENTROVA_PE_FIXTURES="${ZENTROVA_PE_FIXTURES}")
endif()
