// Subcommands over HTTP: view, http, and map (the cluster map as the cluster
// manager publishes it).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "output.h"

namespace tvk_cli {

namespace {

// The outcome of one request. `done` ends the wait in send_request(); `error` tells whether an
// answer came at all, and `status` is the HTTP status, 0 while there is none.
struct HttpResult {
    bool done = false;
    tvk_error_t error = TVK_SUCCESS;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// `cookie` is the HttpResult that send_request() passed in; it is const just for the library's
// signature. The headers and the body are copied because they are printed after this callback has
// returned.
void on_http_complete(tvk_http_request_t, tvk_t instance, const void *cookie, tvk_error_t error,
                      const tvk_http_resp_t *resp) {
    session_of(instance).note_progress();
    auto &result = *static_cast<HttpResult *>(const_cast<void *>(cookie));
    result.done = true;
    result.error = error;
    if (resp == nullptr) {
        return;
    }
    result.status = resp->v.v0.status;
    result.body.assign(bytes_view(resp->v.v0.bytes, resp->v.v0.nbytes));
    // The list alternates names and values and ends with a null name. A null value must stop the
    // loop as well: a step of two from there would jump over the end of the list.
    for (const char *const *h = resp->v.v0.headers; h != nullptr && h[0] != nullptr; h += 2) {
        result.headers.emplace_back(h[0], h[1] == nullptr ? "" : h[1]);
        if (h[1] == nullptr) {
            break;
        }
    }
}

// Sends one request and waits for its end. The result holds the library's
// error (a request that could not start, or ended early) and the answer.
void send_request(Context &context, tvk_http_type_t type, const tvk_http_cmd_t &cmd,
                  HttpResult &result) {
    tvk_t instance = context.session.instance();
    tvk_set_http_complete_callback(instance, on_http_complete);
    // `result` is handed over by address as the cookie, so it has to stay in place while the
    // request runs.
    const tvk_error_t rc = tvk_make_http_request(instance, &result, type, &cmd, nullptr);
    // The request did not start, so the result is filled in here instead of by the callback.
    if (rc != TVK_SUCCESS) {
        result.done = true;
        result.error = rc;
        return;
    }
    // The wait ended without the callback. An error that the session has recorded says more than a
    // timeout, so it is preferred.
    if (!context.session.wait_for([&] { return result.done; })) {
        result.error = context.session.reported_error() != TVK_SUCCESS
                           ? context.session.reported_error()
                           : TVK_TIMED_OUT;
    }
}

// A GET of `path` without a body.
void send_get(Context &context, tvk_http_type_t type, const std::string &path, HttpResult &result) {
    // Zeroed, so the fields not set below, such as the body, stay null or 0. The path is borrowed
    // from the caller's string, which outlives the wait.
    tvk_http_cmd_t cmd{};
    cmd.version = 0;
    cmd.v.v0.path = path.c_str();
    cmd.v.v0.npath = path.size();
    cmd.v.v0.method = TVK_HTTP_METHOD_GET;
    send_request(context, type, cmd, result);
}

// Keeps letters, digits and - _ . ~ and writes each other byte as % and two hex digits: "a b/c"
// becomes "a%20b%2Fc". It works on bytes, so a two-byte UTF-8 character gives two such groups.
std::string percent_encode(const std::string &text) {
    std::string out;
    for (char ch : text) {
        // isalnum() is undefined for negative values, which a plain char may have for bytes above
        // 127.
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += ch;
        } else {
            // Room for '%', two digits and the terminating NUL.
            char hex[4];
            std::snprintf(hex, sizeof(hex), "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// Prints the answer of view and http: the body as it came, or with --json
// one document holding status, headers (http only) and the body, parsed
// when it is JSON. Returns the exit code: 1 when the request failed or the
// status says so.
int print_answer(Context &context, const std::string &what, const HttpResult &result,
                 bool with_headers) {
    // This is a request that got no usable answer, so nothing goes to standard output. An HTTP
    // error status is a different case, handled at the end.
    if (result.error != TVK_SUCCESS) {
        return context.failed(what, context.session.describe(result.error));
    }
    if (context.common.json) {
        cJSON *doc = cJSON_CreateObject();
        cJSON_AddNumberToObject(doc, "status", result.status);
        if (with_headers) {
            cJSON *headers = cJSON_AddObjectToObject(doc, "headers");
            for (const auto &[name, value] : result.headers) {
                cJSON_AddStringToObject(headers, name.c_str(), value.c_str());
            }
        }
        // The length is passed because the body is a counted string and may hold NUL bytes. A body
        // that is not JSON gives null and is added as bytes instead.
        cJSON *parsed = cJSON_ParseWithLength(result.body.data(), result.body.size());
        if (parsed != nullptr) {
            cJSON_AddItemToObject(doc, "body", parsed);
        } else {
            add_bytes(doc, "body", result.body);
        }
        print_json(doc);
    } else {
        write_bytes(result.body);
        // The extra newline keeps the prompt off the last line of a terminal. Output to a file or
        // a pipe stays byte for byte what the server sent.
        if (!result.body.empty() && result.body.back() != '\n' && ::isatty(STDOUT_FILENO)) {
            std::fputc('\n', stdout);
        }
    }
    // Checked after printing, so the body of a 404, which often explains it, is still shown.
    // Statuses from 200 to 399 count as success, redirects included.
    if (result.status < 200 || result.status >= 400) {
        return context.failed(what, "HTTP status " + std::to_string(result.status));
    }
    return kExitOk;
}

// Builds the path of the view from the arguments and sends a GET. The arguments are checked before
// connect(), so a mistyped one costs no session.
int run_view(Context &context) {
    const auto &positional = context.args.positional();
    std::string query;
    for (size_t i = 2; i < positional.size(); ++i) {
        const std::string &option = positional[i];
        // Splits at the first '=', so "key=a=b" has the name "key" and the value "a=b". "limit="
        // is accepted with an empty value, while "=10" has no name and is refused.
        const size_t equals = option.find('=');
        if (equals == std::string::npos || equals == 0) {
            return context.usage("query options are NAME=VALUE, not '" + option + "'");
        }
        // limit=10 skip=20 becomes "?limit=10&skip=20". The separators are added outside
        // percent_encode(), which would escape them.
        query += query.empty() ? "?" : "&";
        query += percent_encode(option.substr(0, equals)) + "=" +
                 percent_encode(option.substr(equals + 1));
    }
    // Both names are encoded, so a '/' inside one becomes %2F and does not split the path.
    const std::string path = "_design/" + percent_encode(positional[0]) + "/_view/" +
                             percent_encode(positional[1]) + query;
    if (int rc = context.connect(); rc != kExitOk) {
        return rc;
    }
    HttpResult result;
    send_get(context, TVK_HTTP_TYPE_VIEW, path, result);
    return print_answer(context, "view " + positional[0] + "/" + positional[1], result, false);
}

// Turns the command line into one HTTP request. The option combinations are checked first, and the
// session is opened once they hold.
int run_http(Context &context) {
    const Args &args = context.args;
    // A copy, since it is changed to upper case: "get" works like "GET", and print_answer() names
    // the method in this form.
    std::string method_name = args.positional()[0];
    std::transform(method_name.begin(), method_name.end(), method_name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    static const struct {
        const char *name;
        tvk_http_method_t method;
    } methods[] = {{"GET", TVK_HTTP_METHOD_GET},
                   {"POST", TVK_HTTP_METHOD_POST},
                   {"PUT", TVK_HTTP_METHOD_PUT},
                   {"DELETE", TVK_HTTP_METHOD_DELETE}};
    // Null until a name matches. It points into the static table, so it stays valid after the
    // loop.
    const tvk_http_method_t *method = nullptr;
    for (const auto &entry : methods) {
        if (method_name == entry.name) {
            method = &entry.method;
        }
    }
    if (method == nullptr) {
        return context.usage("the method is GET, POST, PUT or DELETE");
    }
    const std::string type_name = args.get("type", "management");
    tvk_http_type_t type = TVK_HTTP_TYPE_MANAGEMENT;
    if (type_name == "view") {
        type = TVK_HTTP_TYPE_VIEW;
    } else if (type_name == "raw") {
        type = TVK_HTTP_TYPE_RAW;
    } else if (type_name != "management") {
        return context.usage("--type is view, management or raw");
    }
    const std::string target = args.get("target");
    // A raw request goes to a host of its own, so --target is required there. The next check
    // refuses it for the other types, where it would have no effect.
    if (type == TVK_HTTP_TYPE_RAW && target.empty()) {
        return context.usage("a raw request needs --target HOST:PORT");
    }
    if (type != TVK_HTTP_TYPE_RAW && args.has("target")) {
        return context.usage("--target belongs to --type raw");
    }
    if (args.has("body") && args.has("body-file")) {
        return context.usage("give --body or --body-file, not both");
    }
    std::string body = args.get("body");
    std::string error;
    // read_file() appends to `body`. Having refused --body together with --body-file above keeps
    // the text of one from ending up in front of the other.
    if (args.has("body-file") && !read_file(args.get("body-file"), body, error)) {
        return context.usage(error);
    }
    // Goes by the presence of the option and not by its length: --body '' with PUT is a request
    // with an empty body and the default content type, and with GET it is refused.
    const bool has_body = args.has("body") || args.has("body-file");
    if (has_body && *method != TVK_HTTP_METHOD_POST && *method != TVK_HTTP_METHOD_PUT) {
        return context.usage("only POST and PUT carry a body");
    }
    // The JSON default applies when there is a body. Without one and without --content-type the
    // string is empty and is passed on below as a null pointer.
    const std::string content_type = args.get("content-type", has_body ? "application/json" : "");
    if (int rc = context.connect(); rc != kExitOk) {
        return rc;
    }
    const std::string &path = args.positional()[1];
    const Session &session = context.session;
    // Holds pointers and no copies: `path`, `body`, `content_type` and `target` have to live until
    // send_request() returns.
    tvk_http_cmd_t cmd{};
    // Version 1 of the structure has the fields for host, user name and password that a raw
    // request needs; version 0 has none of them. An empty user name or password is passed as null.
    if (type == TVK_HTTP_TYPE_RAW) {
        cmd.version = 1;
        cmd.v.v1.path = path.c_str();
        cmd.v.v1.npath = path.size();
        cmd.v.v1.body = body.data();
        cmd.v.v1.nbody = body.size();
        cmd.v.v1.method = *method;
        cmd.v.v1.content_type = content_type.empty() ? nullptr : content_type.c_str();
        cmd.v.v1.host = target.c_str();
        cmd.v.v1.username = session.user().empty() ? nullptr : session.user().c_str();
        cmd.v.v1.password = session.password().empty() ? nullptr : session.password().c_str();
    } else {
        cmd.version = 0;
        cmd.v.v0.path = path.c_str();
        cmd.v.v0.npath = path.size();
        cmd.v.v0.body = body.data();
        cmd.v.v0.nbody = body.size();
        cmd.v.v0.method = *method;
        cmd.v.v0.content_type = content_type.empty() ? nullptr : content_type.c_str();
    }
    HttpResult result;
    send_request(context, type, cmd, result);
    // The status goes to standard error so that standard output holds the body alone. With --json
    // it is a field of the document instead.
    if (result.error == TVK_SUCCESS && !context.common.json) {
        std::fprintf(stderr, "HTTP %d\n", result.status);
    }
    return print_answer(context, method_name + " " + path, result, true);
}

// ---------------------------------------------------------------------------
// map

// The document compatibility mode builds its map from, so that map shows
// exactly the servers the library spreads keys over.
std::string ketama_document(const std::string &servers) {
    cJSON *doc = cJSON_CreateObject();
    cJSON_AddStringToObject(doc, "bucketType", "memcached");
    cJSON_AddStringToObject(doc, "nodeLocator", "ketama");
    cJSON *nodes = cJSON_AddArrayToObject(doc, "nodes");
    size_t start = 0;
    // Reads entries up to each ';'. For the last one find() gives npos, which min() cuts to the
    // length of the list, and the step past it ends the loop.
    while (start <= servers.size()) {
        const size_t end = std::min(servers.find(';', start), servers.size());
        const std::string entry = servers.substr(start, end - start);
        // Moves on before the test for an empty entry; otherwise the `continue` below would look
        // at the same entry for ever.
        start = end + 1;
        if (entry.empty()) {
            continue;
        }
        // Without a colon the host is the whole entry and the port is memcached's usual 11211:
        // "a:11212;b" gives a with 11212 and b with 11211.
        const size_t colon = entry.find(':');
        const std::string host = entry.substr(0, colon);
        const std::string port = colon == std::string::npos ? "11211" : entry.substr(colon + 1);
        cJSON *node = cJSON_CreateObject();
        cJSON_AddStringToObject(node, "hostname", host.c_str());
        cJSON *ports = cJSON_AddObjectToObject(node, "ports");
        cJSON_AddNumberToObject(ports, "direct", std::atoi(port.c_str()));
        cJSON_AddItemToArray(nodes, node);
    }
    // The text is a buffer of cJSON's own, null if it could not be made. It is copied into a
    // string before it is freed.
    char *text = cJSON_PrintUnformatted(doc);
    std::string document = text == nullptr ? "" : text;
    cJSON_free(text);
    cJSON_Delete(doc);
    return document;
}

// Counts the vbuckets of each node, then prints the map as JSON or as a table. It borrows `map`,
// including the strings the library returns from it, so the caller destroys the map afterwards.
int print_map(Context &context, const std::string &bucket, vbucket_config_t *map) {
    const int servers = vbucket_config_get_num_servers(map);
    const int vbuckets = vbucket_config_get_num_vbuckets(map);
    const int replicas = vbucket_config_get_num_replicas(map);
    const bool ketama = vbucket_config_get_distribution_type(map) == VBUCKET_DISTRIBUTION_KETAMA;
    // Indexed by server. max() keeps a negative count from turning into a huge size.
    std::vector<int> masters(static_cast<size_t>(std::max(servers, 0)), 0);
    std::vector<int> copies(masters.size(), 0);
    int orphans = 0;
    // With ketama the loop does not run at all, since keys are not assigned through vbuckets
    // there, and the counts stay 0.
    for (int vb = 0; !ketama && vb < vbuckets; ++vb) {
        const int master = vbucket_get_master(map, vb);
        // A master outside the server list counts as an orphan, so the masters of all nodes plus
        // the orphans add up to the number of vbuckets. A replica outside the list is left out
        // without being counted.
        if (master >= 0 && master < servers) {
            ++masters[static_cast<size_t>(master)];
        } else {
            ++orphans;
        }
        for (int r = 0; r < replicas; ++r) {
            const int replica = vbucket_get_replica(map, vb, r);
            if (replica >= 0 && replica < servers) {
                ++copies[static_cast<size_t>(replica)];
            }
        }
    }
    // The library may give null for an endpoint a node does not have, and a null pointer must not
    // reach printf's %s.
    auto text_or_empty = [](const char *text) { return text == nullptr ? "" : text; };
    if (context.common.json) {
        cJSON *doc = cJSON_CreateObject();
        cJSON_AddStringToObject(doc, "bucket", bucket.c_str());
        cJSON_AddStringToObject(doc, "distribution", ketama ? "ketama" : "vbucket");
        cJSON_AddNumberToObject(doc, "vbuckets", ketama ? 0 : vbuckets);
        cJSON_AddNumberToObject(doc, "replicas", ketama ? 0 : replicas);
        // The fields about vbuckets are left out for ketama, here and in each node, while
        // "vbuckets" and "replicas" are present in both forms, as 0 for ketama.
        if (!ketama) {
            cJSON_AddNumberToObject(doc, "vbuckets_without_master", orphans);
        }
        cJSON *nodes = cJSON_AddArrayToObject(doc, "nodes");
        for (int i = 0; i < servers; ++i) {
            cJSON *node = cJSON_CreateObject();
            cJSON_AddNumberToObject(node, "index", i);
            cJSON_AddStringToObject(node, "server", vbucket_config_get_server(map, i));
            if (!ketama) {
                cJSON_AddStringToObject(node, "rest",
                                        text_or_empty(vbucket_config_get_rest_api_server(map, i)));
                cJSON_AddStringToObject(node, "views",
                                        text_or_empty(vbucket_config_get_quorv_api_base(map, i)));
                cJSON_AddNumberToObject(node, "master_vbuckets", masters[static_cast<size_t>(i)]);
                cJSON_AddNumberToObject(node, "replica_vbuckets", copies[static_cast<size_t>(i)]);
            }
            cJSON_AddItemToArray(nodes, node);
        }
        print_json(doc);
        return kExitOk;
    }
    if (ketama) {
        std::printf("bucket %s: %d memcached server%s, keys spread by ketama\n", bucket.c_str(),
                    servers, servers == 1 ? "" : "s");
        for (int i = 0; i < servers; ++i) {
            std::printf("  %d  %s\n", i, vbucket_config_get_server(map, i));
        }
        return kExitOk;
    }
    std::printf("bucket %s: %d node%s, %d vbuckets, %d replica%s\n", bucket.c_str(), servers,
                servers == 1 ? "" : "s", vbuckets, replicas, replicas == 1 ? "" : "s");
    // The widths have to match those of the rows below. 21 characters hold the longest IPv4
    // endpoint: 15 for the address, 1 for the colon and 5 for the port.
    std::printf("  %-4s %-21s %-21s %7s %8s  %s\n", "node", "data", "rest", "masters", "replicas",
                "views");
    for (int i = 0; i < servers; ++i) {
        std::printf("  %-4d %-21s %-21s %7d %8d  %s\n", i, vbucket_config_get_server(map, i),
                    text_or_empty(vbucket_config_get_rest_api_server(map, i)),
                    masters[static_cast<size_t>(i)], copies[static_cast<size_t>(i)],
                    text_or_empty(vbucket_config_get_quorv_api_base(map, i)));
    }
    // Printed just when there are some; the JSON form gives the number even when it is 0.
    if (orphans != 0) {
        std::printf("  %d vbucket%s without a master\n", orphans, orphans == 1 ? "" : "s");
    }
    return kExitOk;
}

// Gets the map as a JSON document, from the cluster manager or from the server list, and has it
// parsed by the vbucket library. Both ways therefore end in the same print_map().
int run_map(Context &context) {
    if (int rc = context.connect(); rc != kExitOk) {
        return rc;
    }
    const std::string bucket = context.common.bucket.empty() ? "default" : context.common.bucket;
    std::string document;
    // Plain memcached servers have no cluster manager to ask, so the document is built here from
    // their list.
    if (context.session.compat()) {
        document = ketama_document(context.session.compat_servers());
    } else {
        const std::string path = "/pools/default/buckets/" + percent_encode(bucket);
        HttpResult result;
        send_get(context, TVK_HTTP_TYPE_MANAGEMENT, path, result);
        if (result.error != TVK_SUCCESS) {
            return context.failed("map", context.session.describe(result.error));
        }
        // Stricter than print_answer(), which accepts up to 399: the body is parsed as a map next,
        // and a redirect would not carry one.
        if (result.status != 200) {
            return context.failed(
                "map", "the cluster manager answered HTTP status " + std::to_string(result.status));
        }
        document = result.body;
    }
    vbucket_config_t *map = vbucket_config_parse_string(document.c_str());
    if (map == nullptr) {
        // The library's reason may be null, which must not be added to a std::string.
        const char *why = vbucket_get_error();
        return context.failed("map", std::string("the cluster map does not parse: ") +
                                         (why == nullptr ? "unknown reason" : why));
    }
    // The exit code is kept so that the map can be destroyed after the last use of its strings.
    const int code = print_map(context, bucket, map);
    vbucket_config_destroy(map);
    return code;
}

}  // namespace

// The two numbers before each entry point are min_args and max_args. view takes two or more, http
// exactly two and map none; run_view() and run_http() index their first two arguments on the
// strength of that.
void add_http_commands(std::vector<Command> &table) {
    table.push_back({"view",
                     "DDOC VIEW [NAME=VALUE...]",
                     "Query a view of a design document",
                     "Query options are NAME=VALUE pairs, for example limit=10 skip=20\n"
                     "descending=true. The answer's body is printed as it came.\n",
                     "tvk view dev_users by_name limit=10",
                     {},
                     2,
                     kAnyNumber,
                     run_view});
    // The defaults named in these option texts are set in run_http(), so a change there has to be
    // repeated here.
    table.push_back(
        {"http",
         "METHOD PATH",
         "Send an HTTP request to the cluster, a node's views or any host",
         "METHOD is GET, POST, PUT or DELETE. The body of the answer goes to standard\n"
         "output and its status to standard error.\n",
         "tvk http GET /pools/default",
         {{"type", "TYPE", "view, management (default) or raw"},
          {"target", "HOST:PORT", "the host of a raw request, with an optional base path"},
          {"body", "TEXT", "request body (POST and PUT)"},
          {"body-file", "PATH", "read the request body from PATH ('-': standard input)"},
          {"content-type", "TYPE", "Content-Type of the body (default application/json)"}},
         2,
         2,
         run_http});
    table.push_back({"map",
                     "",
                     "Print the cluster map: nodes, vbuckets per node, replicas",
                     "For each node: its data and REST endpoints, how many vbuckets it holds\n"
                     "as master and as replica, and its view base.\n",
                     "tvk map --bucket default",
                     {},
                     0,
                     0,
                     run_map});
}

}  // namespace tvk_cli
