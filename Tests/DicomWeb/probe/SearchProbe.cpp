// Runs one study search in a process of its own, for tests of the process-wide certificate bundle.
// Prints "found N" or "error STATUS MESSAGE".
#include "Dicom/WebClient.h"

#include <iostream>

int main(int argc, char** argv)
{
	if (argc != 2)
	{
		std::cerr << "usage: dicomweb_search_probe BASE-URL\n";
		return 2;
	}
	auto const result = Vexaluma::Dicom::WebClient(Vexaluma::Filesystem::Url(argv[1])).getStudies("", true);
	if (result.hasValue())
		std::cout << "found " << result.value().size() << "\n";
	else
		std::cout << "error " << result.error().statusCode() << " " << result.error().message() << "\n";
	return 0;
}
