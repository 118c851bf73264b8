# The include order of the layers: the tree itself, and a small tree that breaks it, which the
# check must name (so a check that finds nothing at all does not pass unnoticed).
add_test(NAME layers_test COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/layers_test.sh ${CMAKE_SOURCE_DIR})
add_test(NAME layers_test_names_upward_includes
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/layers_test.sh ${CMAKE_CURRENT_LIST_DIR}/fixtures/layers)
set_tests_properties(layers_test_names_upward_includes PROPERTIES PASS_REGULAR_EXPRESSION
  "platform/upward.h includes framework/app.h, of the higher layer framework\nsrc/email/sideways.cpp includes src/zavuzu/client.h: src/email and src/zavuzu stand side by side\n2 include")
