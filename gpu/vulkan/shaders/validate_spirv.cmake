# A pass shader's SPIR-V checked for Vulkan by spirv-val: a module the
# validation layer would refuse at run time fails the build here instead.
# -DSPIRV_VAL=<spirv-val> -DSPV=<module>
execute_process(COMMAND ${SPIRV_VAL} --target-env vulkan1.3 ${SPV}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${SPV} is not valid SPIR-V for Vulkan:\n${out}")
endif()
