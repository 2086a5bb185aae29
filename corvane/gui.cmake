# Corvane's dialogs, its resources and the program.
add_library(corvane_gui STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/corvane_dlg.cpp ${CMAKE_CURRENT_SOURCE_DIR}/corvane_dlg.h
  ${CMAKE_CURRENT_SOURCE_DIR}/about_dlg.cpp ${CMAKE_CURRENT_SOURCE_DIR}/about_dlg.h
  ${CMAKE_CURRENT_SOURCE_DIR}/res/resource.h ${CMAKE_CURRENT_SOURCE_DIR}/res/corvane.qrc)
set_target_properties(corvane_gui PROPERTIES AUTOMOC ON AUTORCC ON)
target_include_directories(corvane_gui PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(corvane_gui PUBLIC corvane_core relay_ui relay_port Qt6::Widgets)

add_executable(Corvane ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/corvane_app.cpp ${CMAKE_CURRENT_SOURCE_DIR}/corvane_app.h)
target_link_libraries(Corvane PRIVATE corvane_gui)
set_target_properties(Corvane PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

