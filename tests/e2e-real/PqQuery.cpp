// pq_query <libpq.dll> <connection string> <sql>
// Logs in through the given libpq.dll and runs one statement: prints each row of its result, the
// fields separated by a tab, and exits 0; a refused login prints libpq's message on stderr and
// exits 2, a failed statement exits 3, a libpq that cannot be loaded exits 4. The password comes
// from where libpq looks for it (PGPASSFILE), never from the command line of the caller.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// The few libpq entry points used here, declared by their documented C signatures.
struct PGconn;
struct PGresult;
constexpr int kConnectionOk = 0;
constexpr int kCommandOk = 1;
constexpr int kTuplesOk = 2;

struct Libpq {
    PGconn* (*PQconnectdb)(const char*) = nullptr;
    int (*PQstatus)(const PGconn*) = nullptr;
    char* (*PQerrorMessage)(const PGconn*) = nullptr;
    PGresult* (*PQexec)(PGconn*, const char*) = nullptr;
    int (*PQresultStatus)(const PGresult*) = nullptr;
    char* (*PQresultErrorMessage)(const PGresult*) = nullptr;
    int (*PQntuples)(const PGresult*) = nullptr;
    int (*PQnfields)(const PGresult*) = nullptr;
    char* (*PQgetvalue)(const PGresult*, int, int) = nullptr;
    char* (*PQcmdStatus)(PGresult*) = nullptr;
    void (*PQclear)(PGresult*) = nullptr;
    void (*PQfinish)(PGconn*) = nullptr;

    template <typename F>
    bool Bind(HMODULE module, F& function, const char* name) {
        function = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
        if (!function) std::fprintf(stderr, "pq_query: libpq exports no %s\n", name);
        return function != nullptr;
    }
    bool Load(HMODULE m) {
        return Bind(m, PQconnectdb, "PQconnectdb") && Bind(m, PQstatus, "PQstatus") &&
               Bind(m, PQerrorMessage, "PQerrorMessage") && Bind(m, PQexec, "PQexec") &&
               Bind(m, PQresultStatus, "PQresultStatus") && Bind(m, PQresultErrorMessage, "PQresultErrorMessage") &&
               Bind(m, PQntuples, "PQntuples") && Bind(m, PQnfields, "PQnfields") &&
               Bind(m, PQgetvalue, "PQgetvalue") && Bind(m, PQcmdStatus, "PQcmdStatus") &&
               Bind(m, PQclear, "PQclear") && Bind(m, PQfinish, "PQfinish");
    }
};

std::string Utf8(const wchar_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: pq_query <libpq.dll> <connection string> <sql>\n");
        return 1;
    }
    // Its dependencies (OpenSSL, zlib, ...) stand beside it.
    HMODULE module = LoadLibraryExW(argv[1], nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) {
        std::fprintf(stderr, "pq_query: cannot load %s: error %lu\n", Utf8(argv[1]).c_str(), GetLastError());
        return 4;
    }
    Libpq pq;
    if (!pq.Load(module)) return 4;

    PGconn* connection = pq.PQconnectdb(Utf8(argv[2]).c_str());
    if (!connection || pq.PQstatus(connection) != kConnectionOk) {
        std::fprintf(stderr, "pq_query: login failed: %s", connection ? pq.PQerrorMessage(connection) : "out of memory\n");
        if (connection) pq.PQfinish(connection);
        return 2;
    }
    int code = 0;
    PGresult* result = pq.PQexec(connection, Utf8(argv[3]).c_str());
    int status = result ? pq.PQresultStatus(result) : -1;
    if (status == kTuplesOk) {
        for (int row = 0; row < pq.PQntuples(result); ++row) {
            std::string line;
            for (int field = 0; field < pq.PQnfields(result); ++field) {
                if (field > 0) line += '\t';
                line += pq.PQgetvalue(result, row, field);
            }
            std::printf("%s\n", line.c_str());
        }
    } else if (status == kCommandOk) {
        std::printf("%s\n", pq.PQcmdStatus(result));
    } else {
        std::fprintf(stderr, "pq_query: statement failed: %s",
                     result ? pq.PQresultErrorMessage(result) : pq.PQerrorMessage(connection));
        code = 3;
    }
    std::fflush(stdout);
    if (result) pq.PQclear(result);
    pq.PQfinish(connection);
    return code;
}
