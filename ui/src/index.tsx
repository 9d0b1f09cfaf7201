import { render } from "solid-js/web";
import "./index.css";
import App from "./App";

// The shell opens the window at the document's own name; the page's routes start at "/".
if (location.pathname === "/index.html") {
  history.replaceState(history.state, "", `/${location.search}${location.hash}`);
}

const root = document.getElementById("root");
if (root) render(() => <App />, root);
