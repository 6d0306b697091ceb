// Comparing two cluster maps: which servers joined or left, whether the
// server list or credentials changed, and how many vbuckets changed master.
#include <algorithm>
#include <cstring>

#include "util/alloc.h"
#include "vbucket/authority_index.h"
#include "vbucket/config.h"

namespace {

// Copies the authorities of the servers of `from` that `other` lacks, in
// order, into `out`, which has room for all of them.
bool list_missing(const vbucket_config_t *from, const vbucket_config_t *other, char **out) {
    // The list arrives zeroed, so the entry after the last copy is always null. This holds after a
    // failed copy too, which lets vbucket_free_diff release a half-filled list.
    int n = 0;
    for (int i = 0; i < from->num_servers; ++i) {
        const char *authority = from->servers[i].authority;
        // Uses the index of `other` instead of a nested loop over both server arrays. An authority
        // that stands twice in `from` is listed twice.
        if (tvk::find_authority(other, authority) < 0) {
            out[n] = tvk::mem_strdup(authority);
            if (out[n] == nullptr) {
                return false;
            }
            ++n;
        }
    }
    return true;
}

// Two nulls are equal; a null and a text differ, even when the text is empty.
bool texts_differ(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) {
        return a != b;
    }
    return std::strcmp(a, b) != 0;
}

bool lists_differ(const vbucket_config_t *from, const vbucket_config_t *to) {
    if (from->num_servers != to->num_servers) {
        return true;
    }
    // Order counts: a, b against b, a is a changed list although no server joined or left.
    for (int i = 0; i < from->num_servers; ++i) {
        if (std::strcmp(from->servers[i].authority, to->servers[i].authority) != 0) {
            return true;
        }
    }
    return texts_differ(from->user, to->user) || texts_differ(from->password, to->password);
}

int count_master_changes(const vbucket_config_t *from, const vbucket_config_t *to) {
    if (from->num_vbuckets != to->num_vbuckets) {
        return -1;
    }
    int changes = 0;
    for (int v = 0; v < from->num_vbuckets; ++v) {
        // Compares the masters as server indices, not as authorities. Masters 0, 1, 1 against 0,
        // 2, 1 give 1 change.
        if (from->vbuckets[v].servers[0] != to->vbuckets[v].servers[0]) {
            ++changes;
        }
    }
    return changes;
}

}  // namespace

// Also takes a diff that vbucket_compare could not finish, where either list may still be null.
extern "C" TVK_API void vbucket_free_diff(vbucket_config_diff_t *diff) noexcept {
    if (diff == nullptr) {
        return;
    }
    for (char **list : {diff->added, diff->removed}) {
        if (list != nullptr) {
            for (char **entry = list; *entry != nullptr; ++entry) {
                tvk::mem_free(*entry);
            }
            tvk::mem_free(list);
        }
    }
    tvk::mem_free(diff);
}

extern "C" TVK_API vbucket_config_diff_t *vbucket_compare(const vbucket_config_t *from,
                                                          const vbucket_config_t *to) noexcept {
    if (from == nullptr || to == nullptr) {
        return nullptr;
    }
    auto *diff =
        static_cast<vbucket_config_diff_t *>(tvk::mem_calloc(1, sizeof(vbucket_config_diff_t)));
    if (diff == nullptr) {
        return nullptr;
    }
    // Room for every server of the larger map and the closing null.
    const std::size_t slots = std::size_t(std::max(from->num_servers, to->num_servers)) + 1;
    // Maps a, b, c and a, c, d give 4 slots per list; `added` becomes d, null and `removed`
    // becomes b, null.
    diff->added = static_cast<char **>(tvk::mem_calloc(slots, sizeof(char *)));
    diff->removed = static_cast<char **>(tvk::mem_calloc(slots, sizeof(char *)));
    if (diff->added == nullptr || diff->removed == nullptr ||
        !list_missing(to, from, diff->added) || !list_missing(from, to, diff->removed)) {
        vbucket_free_diff(diff);
        return nullptr;
    }
    diff->list_changed = lists_differ(from, to) ? 1 : 0;
    // -1 when the maps have different numbers of vbuckets, so callers must not take it for a
    // count.
    diff->vb_changes = count_master_changes(from, to);
    return diff;
}
