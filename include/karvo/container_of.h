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

// Range-for over the records of a null-terminated chain of `Node` links
// (hash chains, lock-free lists).  The safe form reads the next link before
// the body runs, so the body may unlink or free the current record.
template <typename Node, typename T, bool Safe> struct chain_entry_range {
    Node *first;
    size_t offset;

    struct iterator {
        Node *pos, *n;
        size_t offset;
        T *operator*() const { return reinterpret_cast<T *>(reinterpret_cast<char *>(pos) - offset); }
        iterator &operator++()
        {
            pos = Safe ? n : pos->next;
            if (Safe && pos)
                n = pos->next;
            return *this;
        }
        bool operator!=(const iterator &o) const { return pos != o.pos; }
    };

    iterator begin() const { return { first, first ? first->next : nullptr, offset }; }
    iterator end() const { return { nullptr, nullptr, offset }; }
};

#endif
