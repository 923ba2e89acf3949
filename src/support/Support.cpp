// Support library of namespace Tarnu::TarnuDB.
