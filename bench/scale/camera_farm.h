#pragma once

#include <bench/scale/scale_options.h>

namespace lumo::bench {

/**
 * The camera side of the scale benchmark, run in a helper process of its own so that the
 * benchmark's process holds only what a server holds: N simulated cameras on 127.0.0.1, strict,
 * with WS-Security, each queueing one motion event per interval once told to, the cameras'
 * phases spread evenly over the interval.
 *
 * Protocol on the standard streams: it writes "url <device service URL>" per camera, then
 * "ready"; it reads the commands "go" (start the events), "stop" (stop them) and "quit" (or end
 * of input), after which it writes "done requests=R violations=V events=E" and ends. Protocol
 * violations the cameras found go to stderr.
 */
class CameraFarm
{
public:
    static int run(const ScaleOptions& options);
};

} // namespace lumo::bench
