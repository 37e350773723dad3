/*
 * Holds the module name and public flag shared by factories, plus do-nothing bodies for annotation
 * factories. These bodies return null for creation and cloning and an empty result for every
 * query, so a subclass overrides only what it supports.
 */
#include <VexalumaFramework/Factory/DataAnnotationFactory.h>
#include <VexalumaFramework/Factory/FactoryBase.h>

namespace Vexaluma {

FactoryBase::FactoryBase(std::string moduleName, bool isPublic)
	: m_moduleName(std::move(moduleName))
	, m_isPublic(isPublic)
{}

FactoryBase::~FactoryBase() = default;

DataAnnotationFactory::~DataAnnotationFactory() = default;

GlAnnotation* DataAnnotationFactory::createDataAnnotation(std::string const& /*name*/, Data* /*data*/) const
{
	return nullptr;
}

std::vector<std::string> DataAnnotationFactory::compatibleDataAnnotations(Data const* /*data*/) const
{
	return {};
}

std::string DataAnnotationFactory::dataDescription(Data const* /*data*/) const
{
	return {};
}

std::string DataAnnotationFactory::dataIconPath(Data const* /*data*/) const
{
	return {};
}

std::vector<std::pair<std::string, std::string>> DataAnnotationFactory::dataAttributes(Data const* /*data*/) const
{
	return {};
}

Data* DataAnnotationFactory::cloneData(Data const* /*data*/) const
{
	return nullptr;
}

AlgorithmControllerFactory::~AlgorithmControllerFactory() = default;

} // namespace Vexaluma
