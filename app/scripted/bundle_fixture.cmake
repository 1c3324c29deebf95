# The bundle run's fixture builder, a library of its own so that its tests
# link it without the rest of the scripted modes.
add_library(sablecrest_bundle_fixture STATIC
  ${CMAKE_CURRENT_LIST_DIR}/bundle_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bundle_fixture.h)
target_include_directories(sablecrest_bundle_fixture PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(sablecrest_bundle_fixture PUBLIC Qt6::Core)
