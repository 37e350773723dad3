/*
 * Turns the contours of a point cloud's RTStructureDataComponent into drawable records: each
 * contour's points become a float vertex buffer with the structure's colour, a closed flag and,
 * when fitPlane succeeds, its plane. clone and assign rebuild the records into fresh buffers and
 * build a new GlMesh from the source's mesh data.
 */
#include "Dicom/RTStructureRenderingDataComponent.h"

#include "Dicom/RTStructureDataComponent.h"

#include <VexalumaFramework/Data/PointCloud.h>

#include <cmath>
#include <typeinfo>

namespace Vexaluma::Dicom {

namespace {

/// The plane through the points (Newell's normal through their centre), when they span one and all lie on it.
bool fitPlane(std::vector<Eigen::Vector3d> const& points, Eigen::Vector4d& plane)
{
	// Fewer than three points span no plane.
	if (points.size() < 3)
		return false;
	Eigen::Vector3d normal = Eigen::Vector3d::Zero();
	Eigen::Vector3d centre = Eigen::Vector3d::Zero();
	for (std::size_t i = 0; i < points.size(); ++i)
	{
		Eigen::Vector3d const& a = points[i];
		Eigen::Vector3d const& b = points[(i + 1) % points.size()];
		// Newell's sum over every edge, including the closing edge from last to first; for the
		// unit square (0,0,0),(1,0,0),(1,1,0),(0,1,0) it gives (0,0,2), twice the area along z.
		normal += Eigen::Vector3d(
			(a.y() - b.y()) * (a.z() + b.z()), (a.z() - b.z()) * (a.x() + b.x()), (a.x() - b.x()) * (a.y() + b.y()));
		centre += a;
	}
	centre /= double(points.size());
	// Collinear or repeated points give a near-zero normal, and non-finite input gives a
	// non-finite one.
	if (!normal.allFinite() || normal.norm() < 1e-12)
		return false;
	normal.normalize();
	// Chosen so the centre lies on the plane; with a unit normal, normal·p + d is each point's
	// signed distance, tested against 1e-3.
	double const d = -normal.dot(centre);
	for (auto const& p : points)
		if (std::abs(normal.dot(p) + d) > 1e-3)
			return false;
	plane << normal, d;
	return true;
}

} // namespace

std::unique_ptr<RTStructureRenderingDataComponent> RTStructureRenderingDataComponent::build(PointCloud const& cloud)
{
	auto const* structure = cloud.components().get<RTStructureDataComponent>();
	if (!structure)
		return nullptr;
	auto component = std::make_unique<RTStructureRenderingDataComponent>();
	for (auto const& contour : structure->contours)
	{
		std::vector<Eigen::Vector3d> const points = contour.extractPoints(cloud);
		// A single point draws no line, so it gets no record.
		if (points.size() < 2)
			continue;
		auto record = std::make_unique<RenderContour>();
		std::vector<Eigen::Vector3f> vertices;
		vertices.reserve(points.size());
		for (auto const& p : points)
			vertices.push_back(p.cast<float>());
		record->vertexBuffer.setVertices(std::move(vertices));
		record->contourColor = structure->color;
		record->closed = contour.type == RTStructureDataComponent::Contour::CLOSED_PLANAR;
		record->planar = fitPlane(points, record->plane);
		component->renderContours.push_back(std::move(record));
	}
	return component;
}

std::unique_ptr<DataComponentBase> RTStructureRenderingDataComponent::clone() const
{
	auto copy = std::make_unique<RTStructureRenderingDataComponent>();
	copy->assign(*this);
	return copy;
}

bool RTStructureRenderingDataComponent::assign(DataComponentBase const& other)
{
	auto const* source = dynamic_cast<RTStructureRenderingDataComponent const*>(&other);
	// dynamic_cast alone would accept subclasses; the typeid check admits only this exact type.
	if (!source || typeid(other) != typeid(*this))
		return false;
	if (source == this)
		return true;
	// Each component holds buffers of its own (a buffer is a GL resource with its own id), filled with the same
	// vertices; the surface mesh itself is shared, it is never changed once built.
	std::vector<std::unique_ptr<RenderContour>> contours;
	contours.reserve(source->renderContours.size());
	for (auto const& record : source->renderContours)
	{
		// Null records are dropped, so the copy may hold fewer records than the source.
		if (!record)
			continue;
		auto copy = std::make_unique<RenderContour>();
		copy->vertexBuffer.setVertices(record->vertexBuffer.vertices());
		copy->contourColor = record->contourColor;
		copy->closed = record->closed;
		copy->planar = record->planar;
		copy->plane = record->plane;
		contours.push_back(std::move(copy));
	}
	renderContours = std::move(contours);
	// A source without a mesh leaves this component without one.
	mesh = source->mesh ? std::make_unique<GlMesh>(source->mesh->mesh()) : nullptr;
	return true;
}

} // namespace Vexaluma::Dicom
