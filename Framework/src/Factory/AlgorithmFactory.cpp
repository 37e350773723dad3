/*
 * Keeps a list of algorithm descriptors and answers lookups over it. Each descriptor has an id, a
 * name, an optional create function and an optional compatibility test. Lookups go through
 * algorithmDescriptor, which returns the first descriptor with a matching id, and instantiation
 * calls that descriptor's create with the input data. Returned descriptor pointers point into
 * m_descriptors.
 */
#include <VexalumaFramework/Factory/AlgorithmFactory.h>

#include <VexalumaFramework/Core/String.h>

namespace Vexaluma {

std::string AlgorithmFactory::Descriptor::displayName() const
{
	// The display name is the last ';'-separated part, e.g. "Filters;Smoothing;Gaussian" gives
	// "Gaussian"; with no parts the whole name is used.
	auto const parts = String::split(name, ";");
	return parts.empty() ? name : parts.back();
}

AlgorithmFactory::AlgorithmFactory(std::string name, bool isPublic)
	: FactoryBase(std::move(name), isPublic)
{}

AlgorithmFactory::~AlgorithmFactory() = default;

std::unique_ptr<Algorithm> AlgorithmFactory::instantiateAlgorithm(std::string const& id, DataList const& data) const
{
	Descriptor const* d = algorithmDescriptor(id, false);
	// Unknown ids and descriptors without a create function give null.
	if (!d || !d->create)
		return nullptr;
	return d->create(data);
}

std::unique_ptr<IoAlgorithm> AlgorithmFactory::instantiateIoAlgorithm(std::string const& id, DataList const& data) const
{
	Descriptor const* d = algorithmDescriptor(id, true);
	if (!d || !d->create)
		return nullptr;
	std::unique_ptr<Algorithm> algorithm = d->create(data);
	// Only an IoAlgorithm is handed out: release passes ownership to the new pointer, and any
	// other algorithm is destroyed on return.
	if (auto* io = dynamic_cast<IoAlgorithm*>(algorithm.get()))
	{
		algorithm.release();
		return std::unique_ptr<IoAlgorithm>(io);
	}
	return nullptr;
}

std::vector<AlgorithmFactory::Descriptor const*> AlgorithmFactory::compatibleDescriptors(DataList const& data) const
{
	std::vector<Descriptor const*> out;
	// A descriptor without a compatibility test never matches.
	for (auto const& d : m_descriptors)
		if (d.compatible && d.compatible(data))
			out.push_back(&d);
	return out;
}

std::vector<AlgorithmFactory::Descriptor const*> AlgorithmFactory::compatibleIoDescriptors(DataList const& data) const
{
	std::vector<Descriptor const*> out;
	for (auto const& d : m_descriptors)
		if (d.isIoAlgorithm() && d.compatible && d.compatible(data))
			out.push_back(&d);
	return out;
}

std::vector<AlgorithmFactory::Descriptor const*> AlgorithmFactory::compatibleIoDescriptors(
	Filesystem::Path const& path) const
{
	std::vector<Descriptor const*> out;
	for (auto const& d : m_descriptors)
	{
		if (!d.isIoAlgorithm())
			continue;
		// Each IO descriptor is instantiated with no data just to ask it; it counts only if it
		// reports Read mode and can load the path.
		auto algorithm = instantiateIoAlgorithm(d.id, DataList());
		if (algorithm && algorithm->ioMode() == IoAlgorithm::Read && algorithm->canLoad(path))
			out.push_back(&d);
	}
	return out;
}

AlgorithmFactory::Descriptor const* AlgorithmFactory::algorithmDescriptor(std::string const& id, bool ioOnly) const
{
	// The first match wins if ids repeat; ioOnly limits the search to IO descriptors.
	for (auto const& d : m_descriptors)
		if (d.id == id && (!ioOnly || d.isIoAlgorithm()))
			return &d;
	return nullptr;
}

std::vector<AlgorithmFactory::Descriptor const*> AlgorithmFactory::algorithmDescriptors() const
{
	std::vector<Descriptor const*> out;
	for (auto const& d : m_descriptors)
		out.push_back(&d);
	return out;
}

std::vector<AlgorithmFactory::Descriptor const*> AlgorithmFactory::ioAlgorithmDescriptors() const
{
	std::vector<Descriptor const*> out;
	for (auto const& d : m_descriptors)
		if (d.isIoAlgorithm())
			out.push_back(&d);
	return out;
}

bool AlgorithmFactory::addAlgorithmFactoryToFront() const
{
	// By default a factory is appended to the registry, behind earlier ones.
	return false;
}

std::string AlgorithmFactory::algorithmId(std::type_index type) const
{
	auto it = m_typeIds.find(type);
	// An unregistered type gives an empty id.
	return it == m_typeIds.end() ? std::string() : it->second;
}

void AlgorithmFactory::registerDescriptor(Descriptor descriptor)
{
	// Duplicate ids are kept, but lookups only ever reach the first.
	m_descriptors.push_back(std::move(descriptor));
}

} // namespace Vexaluma
