# Studio window offscreen: a state replaced, rebuilt and painted beside a
# repaint of the same state; a preview frame painted beside drawImage.
find_package(Qt6 REQUIRED COMPONENTS Widgets)
vx_bench(ui_bench SOURCES ${PROJECT_SOURCE_DIR}/bench/ui_bench.cpp DEPS core::screen)
