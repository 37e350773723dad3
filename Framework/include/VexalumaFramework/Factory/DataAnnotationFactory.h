#pragma once
// Factories of annotations (drawable companions) for data objects, and of algorithm controllers.
#include <VexalumaFramework/Factory/FactoryBase.h>

#include <string>
#include <utility>
#include <vector>

namespace Vexaluma {

class Data;
class GlAnnotation;

class DataAnnotationFactory : public FactoryBase
{
public:
	using FactoryBase::FactoryBase;
	~DataAnnotationFactory() override;

	/// A new annotation of that name for the data object, owned by the caller; the base makes none.
	virtual GlAnnotation* createDataAnnotation(std::string const& name, Data* data) const;
	/// Names of the annotations this factory offers for the data object; the base offers none.
	virtual std::vector<std::string> compatibleDataAnnotations(Data const* data) const;
	virtual std::string dataDescription(Data const* data) const;
	virtual std::string dataIconPath(Data const* data) const;
	virtual std::vector<std::pair<std::string, std::string>> dataAttributes(Data const* data) const;
	/// A copy of the data object, owned by the caller; the base makes none.
	virtual Data* cloneData(Data const* data) const;
};

/// Factory of user-interface controllers for algorithms. The headless framework uses none; plug-ins may hand
/// one over (or none) with their other factories.
class AlgorithmControllerFactory
{
public:
	virtual ~AlgorithmControllerFactory();
};

} // namespace Vexaluma
