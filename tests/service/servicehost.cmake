# The program tests start the built service program.
target_compile_definitions(tst_servicehostprogram PRIVATE KESTRAD_PROGRAM="$<TARGET_FILE:Kestrad>")
add_dependencies(tst_servicehostprogram Kestrad)
