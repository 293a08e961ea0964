#pragma once

/// Marks an unmangled entry function that the server looks up in the plugin library; everything
/// else is built with hidden visibility.
#define LUMO_EXPORT __attribute__((visibility("default")))
