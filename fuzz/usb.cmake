vx_fuzz(usbmux_plist_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/usbmux_plist_fuzz.cpp
  DEPS core::usb_parsers)
vx_fuzz(adb_devices_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/adb_devices_fuzz.cpp
  DEPS core::usb_parsers)
