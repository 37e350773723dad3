// The HTTP library is loaded the first time the plug-in makes a request, not with the plug-in: it brings two TLS
// stacks, Kerberos, LDAP and a dozen more libraries that every other road (the host listing algorithms, reading
// files or folders, the network services) would otherwise map and relocate at each start.
//
// The functions the plug-in calls are defined here with hidden visibility, so the plug-in's calls bind to them
// and nothing outside the plug-in sees them; each calls the library's own function, all of which are looked up
// once, when the library is loaded. A library that cannot be loaded, or lacks one of them, makes every request
// fail with the reason logged and in the request's error, as an unreachable server would.
// A curl function the plug-in starts to call needs a line in the table below: the plug-in is linked with every
// symbol defined, so a missing one fails the link rather than the host's dlopen.
#pragma GCC visibility push(hidden)
#include <curl/curl.h>
#pragma GCC visibility pop

#include "Dicom/WebClient_Http.h"

#include <VexalumaFramework/Core/Log.h>

#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <string>

#ifndef VEXALUMA_CURL_LIBRARY
#error "VEXALUMA_CURL_LIBRARY must name the HTTP library's soname"
#endif

namespace {

constexpr char const* kChannel = "WebClient";

// Every function of the library that the plug-in calls. A library that lacks one of them is not used at all: a
// request half-made through stand-ins would fail later with no word of the cause.
#define VEXALUMA_CURL_FUNCTIONS(X) \
	X(curl_global_init) \
	X(curl_easy_init) \
	X(curl_easy_cleanup) \
	X(curl_easy_perform) \
	X(curl_easy_setopt) \
	X(curl_easy_getinfo) \
	X(curl_easy_strerror) \
	X(curl_slist_append) \
	X(curl_slist_free_all)

struct Library
{
	void* handle = nullptr;
	std::string error;
#define VEXALUMA_CURL_POINTER(name) decltype(&::name) name = nullptr;
	VEXALUMA_CURL_FUNCTIONS(VEXALUMA_CURL_POINTER)
#undef VEXALUMA_CURL_POINTER
};

Library load()
{
	Library l;
	dlerror();
	// Kept for the life of the process, like a library the plug-in linked.
	l.handle = dlopen(VEXALUMA_CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
	if (!l.handle)
	{
		char const* reason = dlerror();
		l.error = std::string("Cannot load the HTTP library " VEXALUMA_CURL_LIBRARY ": ") +
			(reason ? reason : "unknown error");
		return l;
	}
	std::string missing;
#define VEXALUMA_CURL_RESOLVE(name) \
	l.name = reinterpret_cast<decltype(&::name)>(dlsym(l.handle, #name)); \
	if (!l.name) \
		missing += (missing.empty() ? "" : ", ") + std::string(#name);
	VEXALUMA_CURL_FUNCTIONS(VEXALUMA_CURL_RESOLVE)
#undef VEXALUMA_CURL_RESOLVE
	if (!missing.empty())
	{
		l = Library{};
		l.error = "The HTTP library " VEXALUMA_CURL_LIBRARY " lacks the function(s) " + missing;
	}
	return l;
}

Library const& library()
{
	static Library const loaded = [] {
		Library l = load();
		if (!l.error.empty() && Vexaluma::Log::isAccepted(Vexaluma::Log::Level::Error, kChannel))
			Vexaluma::Log::log(Vexaluma::Log::Level::Error, kChannel, l.error);
		return l;
	}();
	return loaded;
}

// The library's function of the same name as ours, or null when the library is not usable.
#define VEXALUMA_CURL_FUNCTION(name) auto const real = library().name

} // namespace

namespace Vexaluma::Dicom::Http {

std::string const& libraryError()
{
	return library().error;
}

} // namespace Vexaluma::Dicom::Http

extern "C" {

CURLcode curl_global_init(long flags)
{
	VEXALUMA_CURL_FUNCTION(curl_global_init);
	return real ? real(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init()
{
	VEXALUMA_CURL_FUNCTION(curl_easy_init);
	return real ? real() : nullptr;
}

void curl_easy_cleanup(CURL* curl)
{
	VEXALUMA_CURL_FUNCTION(curl_easy_cleanup);
	if (real)
		real(curl);
}

CURLcode curl_easy_perform(CURL* curl)
{
	VEXALUMA_CURL_FUNCTION(curl_easy_perform);
	return real ? real(curl) : CURLE_FAILED_INIT;
}

// curl_easy_setopt and curl_easy_getinfo take their value after an enumeration, as the library declares them
// (its own definitions start reading there too); where the variable arguments are found does not depend on
// the named parameter's type, so clang's warning about its promotion does not apply.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// The option's number says the type of its one argument; it is read as that type and passed on as that type.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...)
{
	VEXALUMA_CURL_FUNCTION(curl_easy_setopt);
	if (!real)
		return CURLE_FAILED_INIT;
	va_list arguments;
	va_start(arguments, option);
	CURLcode result = CURLE_BAD_FUNCTION_ARGUMENT;
	if (option < CURLOPTTYPE_OBJECTPOINT)
		result = real(curl, option, va_arg(arguments, long));
	else if (option < CURLOPTTYPE_FUNCTIONPOINT)
		result = real(curl, option, va_arg(arguments, void*));
	else if (option < CURLOPTTYPE_OFF_T)
		result = real(curl, option, va_arg(arguments, void (*)()));
	else if (option < CURLOPTTYPE_BLOB)
		result = real(curl, option, va_arg(arguments, curl_off_t));
	else
		result = real(curl, option, va_arg(arguments, curl_blob*));
	va_end(arguments);
	return result;
}

// Every piece of information is written through the one pointer that follows.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...)
{
	VEXALUMA_CURL_FUNCTION(curl_easy_getinfo);
	if (!real)
		return CURLE_FAILED_INIT;
	va_list arguments;
	va_start(arguments, info);
	CURLcode const result = real(curl, info, va_arg(arguments, void*));
	va_end(arguments);
	return result;
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

char const* curl_easy_strerror(CURLcode code)
{
	VEXALUMA_CURL_FUNCTION(curl_easy_strerror);
	return real ? real(code) : library().error.c_str();
}

curl_slist* curl_slist_append(curl_slist* list, char const* text)
{
	VEXALUMA_CURL_FUNCTION(curl_slist_append);
	return real ? real(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list)
{
	VEXALUMA_CURL_FUNCTION(curl_slist_free_all);
	if (real)
		real(list);
}

} // extern "C"
