// bench_scale: many cameras against one plugin in one server process; see ScaleOptions::kUsage.

#include <exception>
#include <iostream>
#include <utility>

#include <bench/scale/camera_farm.h>
#include <bench/scale/scale_options.h>
#include <bench/scale/scale_run.h>

int main(int argc, char** argv)
{
    using namespace lumo::bench;
    ScaleOptions options;
#if defined(LUMO_PLUGIN_PATH)
    // Set before parsing, so --plugin still overrides the built-in default.
    options.pluginPath = LUMO_PLUGIN_PATH;
#endif
    bool help = false;
    // Bad arguments exit 2. The --farm side returns outside the try, so only the measuring side
    // reports exceptions with exit 1.
    if (!ScaleOptions::parse(argc, argv, &options, &help))
        return 2;
    if (help)
    {
        std::cout << ScaleOptions::kUsage;
        return 0;
    }
    if (options.farm)
        return CameraFarm::run(options);
    try
    {
        return ScaleRun(std::move(options)).run();
    }
    catch (const std::exception& e)
    {
        std::cerr << "bench_scale: " << e.what() << '\n';
        return 1;
    }
}
