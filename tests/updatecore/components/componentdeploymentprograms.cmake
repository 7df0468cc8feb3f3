# Deployment with the real programs: their built paths, and the notifier as embedded payload 2202,
# from which a damaged copy is repaired (the service program is repaired from its file instead).
if(TARGET tst_componentdeploymentprograms AND TARGET Kestrad AND TARGET Vellion)
    target_compile_definitions(tst_componentdeploymentprograms PRIVATE
        ZENTROVA_KESTRAD_PROGRAM="$<TARGET_FILE:Kestrad>"
        ZENTROVA_VELLION_PROGRAM="$<TARGET_FILE:Vellion>")
    add_dependencies(tst_componentdeploymentprograms Kestrad Vellion)
    zentrova_embed_resource(TARGET tst_componentdeploymentprograms ID 2202 PROGRAM Vellion)
endif()
