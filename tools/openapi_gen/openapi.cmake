# tc_openapi_models(API name [DEPS ...]): the records of apis/<name>/swagger.json as the
# library of the calling directory (its path gives the target, the namespace and the include
# path "<dir>/models.h"). The sources are written into the build tree at build time.
set(TC_OPENAPI_GEN_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")

function(tc_openapi_models)
  cmake_parse_arguments(A "" "API" "DEPS" ${ARGN})
  tc_target_name(name ${CMAKE_CURRENT_SOURCE_DIR})
  file(RELATIVE_PATH pkg ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(out ${CMAKE_BINARY_DIR}/gen/${pkg})
  set(api ${CMAKE_SOURCE_DIR}/apis/${A_API})
  file(GLOB gen_sources ${TC_OPENAPI_GEN_DIR}/openapi_gen.py ${TC_OPENAPI_GEN_DIR}/openapigen/*.py)
  set(outputs ${out}/models.h ${out}/models.cpp ${out}/models_json.cpp)
  add_custom_command(OUTPUT ${outputs}
    COMMAND python3 ${TC_OPENAPI_GEN_DIR}/openapi_gen.py models --spec ${api}/swagger.json
            --config ${api}/gen.json --package ${pkg} --out ${out}
    DEPENDS ${api}/swagger.json ${api}/gen.json ${gen_sources}
    COMMENT "generating ${pkg} from apis/${A_API}")
  set(sources ${out}/models.cpp)
  # MarshalBinary and UnmarshalBinary need the JSON package's compiled part.
  if(TARGET platform_json)
    get_target_property(json_type platform_json TYPE)
    if(NOT json_type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND sources ${out}/models_json.cpp)
    endif()
    list(APPEND A_DEPS platform_json)
  endif()
  add_library(${name} STATIC ${sources} ${out}/models.h)
  tc_apply_common(${name})
  target_link_libraries(${name} PUBLIC platform_openapi ${A_DEPS})
  set(TC_LAST_LIBRARY ${name} PARENT_SCOPE)
endfunction()
