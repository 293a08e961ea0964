// libgsoap++.a is built as position-dependent code; its one PC-relative reference to a symbol
// outside it is std::nothrow (libstdc++'s empty tag object), which a shared object may not bind
// that way. A hidden definition here lets the engine link into the plugin MODULE. <new> is not
// included on purpose: its declaration would give the symbol default visibility.
namespace std {
struct nothrow_t
{
    explicit nothrow_t() = default;
};
__attribute__((visibility("hidden"))) extern const nothrow_t nothrow;
const nothrow_t nothrow{};
} // namespace std

// Referenced from namespaces.cpp, which every user of the engine links, so that this object is
// taken from the archive before libgsoap++.a.
extern "C" __attribute__((visibility("hidden"))) const int lumoOnvifLinkSupport = 0;
