# The studio's own work beside its peers: the update digest beside openssl.
vx_bench(app_bench SOURCES ${PROJECT_SOURCE_DIR}/bench/app_bench.cpp DEPS core::update)
