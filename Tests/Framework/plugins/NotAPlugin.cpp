// A shared library that exports none of the plug-in entry points: the loader must refuse it.
extern "C" __attribute__((visibility("default"))) int notAPluginAnswer()
{
	return 42;
}
