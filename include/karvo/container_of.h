#pragma once
// Typed container_of: the record is named by a pointer to its member, so the
// compiler checks that the member has the link's type and belongs to the record.
#include <karvo/stddef.h>
#include <karvo/types.h>

#ifdef __cplusplus

// The member's position in its record.  A non-null base keeps the compiler
// from treating the computation as a null dereference; it folds to a constant.
template <typename T, typename M> static __attribute__((always_inline)) inline size_t
member_offset(M T::*member)
{
    constexpr uintptr_t base = 0x1000;
    return (size_t)((uintptr_t)&(reinterpret_cast<T *>(base)->*member) - base);
}

template <typename T, typename M> static __attribute__((always_inline)) inline T *
container_of_member(M *ptr, M T::*member)
{
    return reinterpret_cast<T *>(reinterpret_cast<char *>(ptr) - member_offset(member));
}

template <typename T, typename M> static __attribute__((always_inline)) inline const T *
container_of_member(const M *ptr, M T::*member)
{
    return reinterpret_cast<const T *>(reinterpret_cast<const char *>(ptr) - member_offset(member));
}

#endif
