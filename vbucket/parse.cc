// Entry points of the cluster-map parser: text or file in, map out.
#include <cjson/cJSON.h>

#include <cstring>
#include <memory>

#include "util/alloc.h"
#include "vbucket/authority_index.h"
#include "vbucket/errmsg.h"
#include "vbucket/parse.h"

namespace tvk {

const cJSON *allocate_servers(vbucket_config_t *vb, const cJSON *object, const char *name,
                              const char *what) noexcept {
    // A missing member gives null, which fails the array test as well, so both cases share one
    // message.
    const cJSON *list = cJSON_GetObjectItem(object, name);
    if (!cJSON_IsArray(list)) {
        set_map_error(vb, "Expected array for %s", name);
        return nullptr;
    }
    const int count = cJSON_GetArraySize(list);
    if (count == 0) {
        set_map_error(vb, "Empty serverList");
        return nullptr;
    }
    if (count > kMaxServers) {
        set_map_error(vb, "Expected at most %d %s", kMaxServers, what);
        return nullptr;
    }
    // The block is sized by server_block_size because the authority index slots follow the servers
    // in it. Zeroing leaves every string null until the caller fills it in.
    vb->servers = static_cast<vbucket_server_t *>(mem_calloc(1, server_block_size(count)));
    if (vb->servers == nullptr) {
        set_map_error(vb, "Failed to allocate servers array");
        return nullptr;
    }
    // Set only once the array exists, so vbucket_config_destroy never walks entries that are not
    // there.
    vb->num_servers = count;
    return list;
}

namespace {

constexpr const char *kInvalidJson = "Failed to parse data. Invalid JSON?";

// The tree holds a copy of the bucket password, which is wiped before the
// tree goes.
struct JsonDeleter {
    // Runs on each way out of parse_text once a tree exists, failures included. explicit_bzero is
    // used because a plain memset right before the release may be optimized away.
    void operator()(cJSON *json) const noexcept {
        cJSON *password = cJSON_GetObjectItem(json, "saslPassword");
        if (cJSON_IsString(password) && password->valuestring != nullptr) {
            explicit_bzero(password->valuestring, std::strlen(password->valuestring));
        }
        cJSON_Delete(json);
    }
};

// Parsing fills a record once; a second parse would leak the first result.
bool is_fresh(const vbucket_config_t *vb) {
    // errmsg, revision and distribution are not looked at, so a record whose text was rejected as
    // invalid JSON still counts as fresh.
    return vb->servers == nullptr && vb->vbuckets == nullptr && vb->fvbuckets == nullptr &&
           vb->continuum == nullptr && vb->user == nullptr && vb->password == nullptr &&
           vb->num_servers == 0;
}

// The strings are duplicated because the tree is deleted when parse_text returns. A missing or
// non-string member is no failure and leaves its field null; a password is kept even for the
// default bucket.
bool copy_credentials(vbucket_config_t *vb, const cJSON *root) {
    const cJSON *name = cJSON_GetObjectItem(root, "name");
    // The default bucket needs no authentication.
    if (cJSON_IsString(name) && std::strcmp(name->valuestring, "default") != 0) {
        vb->user = mem_strdup(name->valuestring);
        if (vb->user == nullptr) {
            set_map_error(vb, "Failed to allocate storage for bucket name");
            return false;
        }
    }
    const cJSON *password = cJSON_GetObjectItem(root, "saslPassword");
    if (cJSON_IsString(password)) {
        vb->password = mem_strdup(password->valuestring);
        if (vb->password == nullptr) {
            set_map_error(vb, "Failed to allocate storage for saslPassword");
            return false;
        }
    }
    return true;
}

// `len` is the length of the input; a NUL byte before it means the input is
// not one JSON text.
bool parse_text(vbucket_config_t *vb, const char *text, std::size_t len) {
    // Matters for file input, where the size read can exceed strlen; for a string parse_into
    // passes strlen itself.
    if (text == nullptr || std::strlen(text) != len) {
        set_map_error(vb, "%s", kInvalidJson);
        return false;
    }
    // The whole text must be one document: trailing bytes other than white
    // space would otherwise be ignored silently.
    std::unique_ptr<cJSON, JsonDeleter> root(cJSON_ParseWithOpts(text, nullptr, true));
    if (!root) {
        set_map_error(vb, "%s", kInvalidJson);
        return false;
    }
    if (!copy_credentials(vb, root.get())) {
        return false;
    }
    const cJSON *revision = cJSON_GetObjectItem(root.get(), "rev");
    // cJSON keeps numbers as doubles, so a fraction is cut off: 12.7 becomes 12. A negative or
    // non-numeric "rev" becomes -1.
    vb->revision = cJSON_IsNumber(revision) && revision->valuedouble >= 0
                       ? static_cast<long long>(revision->valuedouble)
                       : -1;
    // Set before the locator is examined, so it also holds for a document without one and for an
    // unknown one.
    vb->distribution = VBUCKET_DISTRIBUTION_VBUCKET;
    const cJSON *locator = cJSON_GetObjectItem(root.get(), "nodeLocator");
    if (locator == nullptr) {
        return parse_vbucket_map(vb, root.get());
    }
    // A "nodeLocator" of JSON null ends up here: the member exists, so it is not treated as
    // missing.
    if (!cJSON_IsString(locator)) {
        set_map_error(vb, "Expected string for nodeLocator");
        return false;
    }
    if (std::strcmp(locator->valuestring, "vbucket") == 0) {
        return parse_vbucket_map(vb, root.get());
    }
    if (std::strcmp(locator->valuestring, "ketama") == 0) {
        vb->distribution = VBUCKET_DISTRIBUTION_KETAMA;
        return parse_ketama_map(vb, root.get());
    }
    // A locator of a newer cluster: the map is valid but places no key.
    return true;
}

// Common path of all entry points. The freshness test comes first, so a refused second parse
// changes nothing in the record but its message.
bool parse_into(vbucket_config_t *vb, vbucket_source_t source, const char *data) {
    if (!is_fresh(vb)) {
        set_map_error(vb, "The cluster map was already parsed; parse into a fresh one");
        return false;
    }
    // Any source value other than the file one is taken as text. Null text gets length 0 and is
    // then rejected by parse_text.
    if (source != VBUCKET_SOURCE_FILE) {
        return parse_text(vb, data, data == nullptr ? 0 : std::strlen(data));
    }
    std::size_t size = 0;
    char *buffer = read_map_file(vb, data, &size);
    if (buffer == nullptr) {
        return false;
    }
    // The buffer is needed only during the parse, as cJSON copies strings into its tree, so it is
    // released whatever the outcome.
    const bool parsed = parse_text(vb, buffer, size);
    mem_free(buffer);
    return parsed;
}

// Either returns a complete map, which the caller must destroy, or null with the reason in the
// last error. Success does not clear an older last error, so only the null result signals failure.
vbucket_config_t *create_and_parse(vbucket_source_t source, const char *data) {
    vbucket_config_t *vb = vbucket_config_create();
    if (vb == nullptr) {
        set_last_error("Failed to allocate memory for the cluster map");
        return nullptr;
    }
    if (!parse_into(vb, source, data)) {
        // Must precede the destroy, which frees errmsg; set_last_error copies the text and
        // replaces a null message with one about memory.
        set_last_error(vb->errmsg);
        vbucket_config_destroy(vb);
        return nullptr;
    }
    return vb;
}

}  // namespace
}  // namespace tvk

// Returns 0 on success and -1 on failure. The record stays with the caller either way, and the
// reason is in its own message, not in the last error; a null record has nowhere to keep one.
extern "C" TVK_API int vbucket_config_parse(vbucket_config_t *vb, vbucket_source_t source,
                                            const char *data) noexcept {
    if (vb == nullptr) {
        return -1;
    }
    return tvk::parse_into(vb, source, data) ? 0 : -1;
}

extern "C" TVK_API vbucket_config_t *vbucket_config_parse_string(const char *text) noexcept {
    return tvk::create_and_parse(VBUCKET_SOURCE_STRING, text);
}

extern "C" TVK_API vbucket_config_t *vbucket_config_parse_file(const char *filename) noexcept {
    return tvk::create_and_parse(VBUCKET_SOURCE_FILE, filename);
}
