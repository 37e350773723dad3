#pragma once
// Base of the handlers that take datasets of non-image SOP classes (RT Structure Sets) and turn them into
// data. The IOD registry keeps factories of handlers and deletes handlers through this base; the loading
// interface of a handler comes with the dataset cache and loader.
namespace Vexaluma::Dicom {

class DatasetHandler
{
public:
	virtual ~DatasetHandler() = default;
};

} // namespace Vexaluma::Dicom
