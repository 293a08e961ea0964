// A request body that reaches the simulated camera: its SOAP reader never fails, whatever comes.

#include <cstddef>
#include <cstdint>

#include <QtCore/QByteArray>

#include <camera/soap_request.h>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static FuzzEnvironment environment;
    const auto request = lumo::camera::SoapRequest::parse(
        QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    FuzzEnvironment::check(request.wellFormed || !request.error.isEmpty(),
        "a request that is not well formed says why");
    FuzzEnvironment::use(static_cast<std::size_t>(request.bodyFields.size()));
    return 0;
}
