// Attributes that a caller gives as text (the "Tags" property, --tag on the command line): each line is
// "Keyword=value" or "gggg,eeee=value"; a line "[Keyword]" opens an item of that sequence and "[]" closes it.
// Every value is checked against its value representation (the forms of dates, times, date-times, numbers and
// names), the refusals are listed, and what is accepted is written into a dataset and read back as text.
#include "FuzzSupport.h"

#include <Dicom/DicomUtils.h>

#include <VexalumaFramework/Config/Properties.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcelem.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// Deeper items than this are read as lines of the innermost one: a long run of "[" lines would otherwise only
// measure the recursion of the writer.
constexpr std::size_t maxDepth = 8;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	Vexaluma::Fuzz::initialise();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
	using Vexaluma::Properties;
	std::string_view text(reinterpret_cast<char const*>(data), size);
	Properties root("Tags");
	std::vector<Properties*> open = {&root};
	while (!text.empty())
	{
		std::size_t const end = text.find('\n');
		std::string_view const line = text.substr(0, end);
		text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
		if (line.size() >= 2 && line.front() == '[' && line.back() == ']')
		{
			std::string_view const name = line.substr(1, line.size() - 2);
			if (name.empty())
			{
				if (open.size() > 1)
					open.pop_back();
			}
			else if (open.size() < maxDepth)
				open.push_back(open.back()->addSubProperties(std::string(name)));
			continue;
		}
		std::size_t const equals = line.find('=');
		if (equals == std::string_view::npos)
			continue;
		open.back()->setParamText(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
	}

	(void)Vexaluma::Dicom::Utils::refusedExtraTags(root);
	DcmDataset dataset;
	Vexaluma::Dicom::Utils::convertPropertiesToDataset(root, dataset);
	DcmStack stack;
	while (dataset.nextObject(stack, OFTrue).good())
		if (auto* element = dynamic_cast<DcmElement*>(stack.top()); element && element->isLeaf())
		{
			OFString value;
			(void)element->getOFStringArray(value);
		}
	return 0;
}
