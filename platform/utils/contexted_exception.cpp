/*
 * Out-of-line ContextedException members; the message goes to Exception unchanged.
 */
#include "contexted_exception.h"

namespace lumo::utils {

ContextedException::ContextedException(const QString& message): Exception(message)
{
}

ContextedException::~ContextedException() = default;

} // namespace lumo::utils
