// Stands in for the HTTP library with every function the plug-in calls but curl_easy_getinfo: the plug-in
// must refuse it and say which function is missing. No function here is ever meant to run.
extern "C" {
int curl_global_init(long)
{
	return 0;
}
void* curl_easy_init()
{
	return nullptr;
}
void curl_easy_cleanup(void*) {}
int curl_easy_perform(void*)
{
	return 2;
}
int curl_easy_setopt(void*, int, ...)
{
	return 2;
}
char const* curl_easy_strerror(int)
{
	return "incomplete";
}
void* curl_slist_append(void*, char const*)
{
	return nullptr;
}
void curl_slist_free_all(void*) {}
}
