# The controller without Qt (its tests run under ThreadSanitizer), and the controller with
# its Qt link (tick and port notifications) that the dialog builds on.
add_library(corvane_logic STATIC ${CMAKE_CURRENT_SOURCE_DIR}/corvane_core.cpp)
set_target_properties(corvane_logic PROPERTIES AUTOMOC OFF)
target_include_directories(corvane_logic PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(corvane_logic PUBLIC relay_protocol relay_port)

add_library(corvane_core STATIC ${CMAKE_CURRENT_SOURCE_DIR}/corvane_link.cpp ${CMAKE_CURRENT_SOURCE_DIR}/corvane_link.h)
target_link_libraries(corvane_core PUBLIC corvane_logic Qt6::Core)
