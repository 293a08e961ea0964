#pragma once

namespace lumo::reflect {

/// Adapts a per-field visitor to the field lists of `lumoReflectVisitAllFields`: calls
/// `fieldVisitor.visitField(field)` for every descriptor in list order, then returns
/// `fieldVisitor.finish()`.
template<typename FieldVisitor>
class GenericVisitor
{
public:
    explicit GenericVisitor(FieldVisitor* fieldVisitor): m_fieldVisitor(fieldVisitor) {}

    template<typename... Fields>
    decltype(auto) operator()(const Fields&... fields)
    {
        (m_fieldVisitor->visitField(fields), ...);
        return m_fieldVisitor->finish();
    }

private:
    FieldVisitor* m_fieldVisitor;
};

/// Visits every field of the record type `Record` with `fieldVisitor`.
template<typename Record, typename FieldVisitor>
decltype(auto) visitAllFields(FieldVisitor* fieldVisitor)
{
    return lumoReflectVisitAllFields(static_cast<Record*>(nullptr), GenericVisitor<FieldVisitor>(fieldVisitor));
}

} // namespace lumo::reflect
